/*
 * Checks the book that holds the latest policy per agent id and the effective policies drawn from
 * it. Applying a set replaces the whole content; looking up one agent, or all of them, turns
 * records into held policies that carry a list of rule sets. Read and write permission then follow
 * from the access level together with that list. The book is also saved as JSON, so its text form
 * and the paths of read failures are pinned, and a typed suite repeats the round trip for five
 * rule types.
 */
#include "kit/protocol/policy/HeldPolicyBook.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/policy/BrowserRules.hpp"
#include "kit/protocol/policy/FilesRules.hpp"
#include "kit/protocol/policy/MessagesRules.hpp"
#include "kit/protocol/policy/NotesRules.hpp"
#include "kit/protocol/policy/PhotosRules.hpp"
#include "kit/protocol/policy/RemindersRules.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

static_assert(ConnectorRuleSet<BrowserRules>);
static_assert(ConnectorRuleSet<FilesRules>);
static_assert(ConnectorRuleSet<NotesRules>);
static_assert(ConnectorRuleSet<PhotosRules>);
static_assert(ConnectorRuleSet<RemindersRules>);
// MessagesRules has defaults, equality and a JSON form like the types above, yet must stay outside
// the concept.
static_assert(!ConnectorRuleSet<MessagesRules>);
static_assert(!ConnectorRuleSet<JSONValue>);
static_assert(!ConnectorRuleSet<int>);

using Book = HeldPolicyBook<RemindersRules>;
using Policy = AgentPolicy<RemindersRules>;

// Starts from default rules and changes just the list id, so a test can tell by that id which
// policy survived.
Policy policy(std::string agentId, AccessLevel access, std::string listId = "list:1") {
    RemindersRules rules;
    rules.lists.listIds = {std::move(listId)};
    return Policy{std::move(agentId), "App", access, rules};
}

// Keeps the order it is given, so comparing the result also checks how the policies were sorted.
std::vector<std::string> agentIds(const std::vector<HeldPolicy<RemindersRules>>& policies) {
    std::vector<std::string> out;
    for (const auto& p : policies) {
        out.push_back(p.agentId);
    }
    return out;
}

TEST(HeldPolicyTest, ReadAndWriteNeedAnAccessLevelAndARuleSet) {
    struct Case {
        AccessLevel access;
        bool hasRules;
        bool canRead;
        bool canWrite;
    };
    // A level without a rule set gives no permission, even at write. With a rule set, write
    // includes reading.
    const Case cases[] = {
        {AccessLevel::off, true, false, false},   {AccessLevel::read, true, true, false},
        {AccessLevel::write, true, true, true},   {AccessLevel::off, false, false, false},
        {AccessLevel::read, false, false, false}, {AccessLevel::write, false, false, false},
    };
    for (const Case& c : cases) {
        HeldPolicy<FilesRules> held{"a1", "App", c.access, {}};
        if (c.hasRules) {
            held.ruleSets.push_back(FilesRules::defaults);
        }
        const std::string label =
            std::string(rawValue(c.access)) + (c.hasRules ? " with rules" : " without");
        EXPECT_EQ(held.canRead(), c.canRead) << label;
        EXPECT_EQ(held.canWrite(), c.canWrite) << label;
        // The predicate accepts everything, so false can come just from an empty list; std::all_of
        // would give true there. The access level plays no part: off with rules still yields true,
        // so a caller must check canRead or canWrite as well.
        EXPECT_EQ(held.all([](const FilesRules&) { return true; }), c.hasRules) << label;
    }
}

TEST(HeldPolicyTest, AllTestsInOrderAndStopsAtTheFirstFailure) {
    FilesRules open;
    open.allowDelete = true;
    // The failing set sits in the middle: the first passes, the second fails, and the third must
    // not be tested, so the count ends at 2.
    const HeldPolicy<FilesRules> held{
        "a1", "App", AccessLevel::write, {open, FilesRules::defaults, open}};
    int tested = 0;
    EXPECT_FALSE(held.all([&](const FilesRules& r) {
        ++tested;
        return r.allowDelete;
    }));
    EXPECT_EQ(tested, 2);
    EXPECT_TRUE(held.all([](const FilesRules& r) { return r.changesPerDay == 100; }));
}

TEST(HeldPolicyBookTest, ApplyReplacesTheWholeBook) {
    Book book;
    // Two policies with the same id collapse into one record and the later one wins, so input
    // order matters here.
    book.apply({policy("a", AccessLevel::read), policy("a", AccessLevel::write)});
    ASSERT_EQ(book.records.size(), 1u);
    EXPECT_EQ(book.records.at("a").latest.access, AccessLevel::write);

    book.apply({policy("a", AccessLevel::read), policy("b", AccessLevel::read)});
    // Leaving "a" out of this set removes it, and "b" takes both its new level and its new list.
    // Nothing is merged with the earlier policies.
    book.apply({policy("b", AccessLevel::write, "list:2")});
    EXPECT_EQ(book.effective("a"), std::nullopt);
    const auto b = book.effective("b");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->access, AccessLevel::write);
    EXPECT_EQ(b->ruleSets.at(0).lists.listIds, std::vector<std::string>{"list:2"});

    // An empty set is a real update that empties the book, not a sign that nothing changed.
    book.apply({});
    EXPECT_TRUE(book.empty());
    EXPECT_TRUE(book.effectivePolicies().empty());
}

TEST(HeldPolicyBookTest, EffectivePolicyOfOneAppAndOfAll) {
    Book book;
    book.apply({policy("b", AccessLevel::read), policy("c", AccessLevel::off),
                policy("a", AccessLevel::write, "list:a")});
    const auto a = book.effective("a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(
        *a,
        (HeldPolicy<RemindersRules>{
            "a", "App", AccessLevel::write, {policy("a", AccessLevel::write, "list:a").rules}}));
    // Lookup is by exact id: case counts, and an empty id is not a wildcard.
    EXPECT_EQ(book.effective("A"), std::nullopt);
    EXPECT_EQ(book.effective(""), std::nullopt);
    // Sorted by id, although they were applied as b, c, a. The policy of "c" is listed too, even
    // though its access is off, so presence in this list does not mean permission.
    EXPECT_EQ(agentIds(book.effectivePolicies()), (std::vector<std::string>{"a", "b", "c"}));
    for (const auto& held : book.effectivePolicies()) {
        EXPECT_EQ(held.ruleSets.size(), 1u);
        EXPECT_EQ(held, book.effective(held.agentId));
    }
}

TEST(HeldPolicyBookTest, ClearLeavesNoAppAnyAccess) {
    Book book;
    book.apply({policy("a", AccessLevel::write), policy("b", AccessLevel::read)});
    book.clear();
    EXPECT_TRUE(book.empty());
    EXPECT_EQ(book.effective("a"), std::nullopt);
    EXPECT_EQ(book.effective("b"), std::nullopt);
    EXPECT_EQ(book, Book{});
}

TEST(HeldPolicyBookTest, SavedStateForm) {
    Book book;
    book.apply({policy("app/1", AccessLevel::read)});
    const char* text =
        R"({"records":{"app/1":{"latest":{"access":"READ","agentId":"app/1","name":"App",)"
        R"("rules":{"allowDelete":false,"changeListIds":[],"changesPerDay":200,)"
        R"("changesPerHour":30,"hiddenListIds":[],"lists":{"listIds":["list:1"],)"
        R"("mode":"CHOSEN"}}}}}})";
    // The slash in app/1 exercises this option: an escaped slash would not match the text.
    EXPECT_EQ(encodeJson(book, JsonStyle{.escapeSlashes = false}), text);
    EXPECT_EQ(decodeJson<Book>(text), book);
    EXPECT_EQ(decodeJson<Book>(R"({"records":{}})"), Book{});
    // Keys of a saved rule set that a policy left out read back as the defaults.
    const Book sparse = decodeJson<Book>(
        R"({"records":{"x":{"latest":{"access":"OFF","agentId":"x","name":"X","rules":{}}}}})");
    EXPECT_EQ(sparse.effective("x")->ruleSets.at(0), RemindersRules::defaults);

    struct Case {
        const char* text;
        const char* path;
    };
    // Each path leads to the deepest key that is missing or of the wrong kind, with the record id
    // as one of its steps. A missing rules object fails, whereas an empty one, as in the sparse
    // book above, gives the defaults.
    const Case failing[] = {
        {"{}", "records"},
        {R"({"records":[]})", "records"},
        {R"({"records":{"x":{}}})", "records.x.latest"},
        {R"({"records":{"x":{"latest":{"access":"OFF","agentId":"x","name":"X"}}}})",
         "records.x.latest.rules"},
        {R"({"records":{"x":{"latest":{"access":"OFF","agentId":"x","name":"X",)"
         R"("rules":{"lists":{"mode":"ALL"}}}}}})",
         "records.x.latest.rules.lists.listIds"},
    };
    for (const Case& c : failing) {
        // Adds the input to failures raised inside the helper, which would otherwise not say which
        // case they belong to.
        SCOPED_TRACE(c.text);
        expectReadFails<Book>(c.text, c.path);
    }
}

TEST(AgentPolicyRulesTest, RulesAreRequiredAndAnEmptyObjectGivesTheDefaults) {
    // Splices the argument in as raw JSON, so a string value has to bring its own quotes, as the
    // last failing case below does.
    const auto withRules = [](const char* rules) {
        return std::string(R"({"access":"READ","agentId":"a1","name":"App","rules":)") + rules +
               "}";
    };
    const auto read = decodeJson<AgentPolicy<NotesRules>>(withRules("{}"));
    EXPECT_EQ(read,
              (AgentPolicy<NotesRules>{"a1", "App", AccessLevel::read, NotesRules::defaults}));
    for (const char* rules : {"null", "[]", "\"{}\""}) {
        EXPECT_THROW(decodeJson<AgentPolicy<NotesRules>>(withRules(rules)), JsonReadError) << rules;
    }
    EXPECT_THROW(
        decodeJson<AgentPolicy<NotesRules>>(R"({"access":"READ","agentId":"a1","name":"App"})"),
        JsonReadError);
    const auto messages =
        decodeJson<AgentPolicy<MessagesRules>>(withRules(R"({"windowDays":null})"));
    // For this field null is a value that clears the limit, not a request for the default.
    EXPECT_EQ(messages.rules.windowDays, std::nullopt);
}

// Every held rule set gives a book that writes and reads back, with "rules": {} as the defaults.
template <class R>
class EveryRuleSetTest : public ::testing::Test {};
using HeldRuleSets =
    ::testing::Types<BrowserRules, FilesRules, NotesRules, PhotosRules, RemindersRules>;
TYPED_TEST_SUITE(EveryRuleSetTest, HeldRuleSets);

TYPED_TEST(EveryRuleSetTest, BookRoundTripsAndDefaultsFillEmptyRules) {
    using R = TypeParam;
    const auto fromEmptyRules =
        decodeJson<AgentPolicy<R>>(R"({"access":"WRITE","agentId":"b","name":"B","rules":{}})");
    EXPECT_TRUE(fromEmptyRules.rules == R::defaults);
    HeldPolicyBook<R> book;
    // "b" goes in before "a", so the sorted result has "a" first and the decoded WRITE policy
    // second.
    book.apply({fromEmptyRules, AgentPolicy<R>{"a", "A", AccessLevel::read, R::defaults}});
    EXPECT_TRUE(decodeJson<HeldPolicyBook<R>>(encodeJson(book)) == book);
    const auto all = book.effectivePolicies();
    // Stops the test on a wrong size, because the indexing below would then be out of bounds.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].agentId, "a");
    EXPECT_TRUE(all[1].canWrite());
}

}  // namespace
}  // namespace orvell

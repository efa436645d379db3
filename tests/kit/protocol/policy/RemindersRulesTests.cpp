/*
 * Checks the reminders rule set: the text of its defaults, what reading accepts and refuses, and
 * how its three lists of ids combine into the answers of allowsSeeing and allowsChanging. The JSON
 * cases run through the shared table helpers, while the access cases build their rules in memory.
 * The two change limits are read as they stand, with no correction to a range.
 */
#include "kit/protocol/policy/RemindersRules.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/policy/ConnectorRuleSet.hpp"
#include "tests/kit/protocol/policy/RuleSetTesting.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

using Rules = RemindersRules;

static_assert(ConnectorRuleSet<RemindersRules>);

TEST(RemindersRulesTest, DefaultsAreWrittenWithEveryKey) {
    EXPECT_EQ(encodeJson(RemindersRules::defaults),
              R"({"allowDelete":false,"changeListIds":[],"changesPerDay":200,)"
              R"("changesPerHour":30,"hiddenListIds":[],"lists":{"listIds":[],"mode":"CHOSEN"}})");
}

TEST(RemindersRulesTest, ReadingKeepsDefaultsAndTakesValuesUnchanged) {
    // Zero, a negative limit and 100000 come back as given, so code that uses these limits can't
    // assume a range.
    expectRulesRead<Rules>({
        {"{}", {}},
        {R"({"lists":null,"hiddenListIds":null,"changeListIds":null,"allowDelete":null,)"
         R"("changesPerHour":null,"changesPerDay":null})",
         {}},
        {R"({"changesPerHour":0})", [](Rules& r) { r.changesPerHour = 0; }},
        {R"({"changesPerDay":-1,"changesPerHour":100000})",
         [](Rules& r) {
             r.changesPerDay = -1;
             r.changesPerHour = 100000;
         }},
        {R"({"lists":{"mode":"ALL","listIds":[]},"hiddenListIds":["list:a"],)"
         R"("changeListIds":["list:b","list:b"],"allowDelete":true})",
         [](Rules& r) {
             r.lists.mode = RemindersListsMode::all;
             r.hiddenListIds = {"list:a"};
             r.changeListIds = {"list:b", "list:b"};
             r.allowDelete = true;
         }},
    });
}

TEST(RemindersRulesTest, WrongKindsAndUnknownModesFailTheRuleSet) {
    // A "lists" object needs both of its keys, although the whole key may be missing or null. A
    // fraction such as 1.25 is refused instead of being cut to 1.
    expectRulesFail<Rules>({
        {R"({"lists":{"mode":"ALL"}})", "lists.listIds"},
        {R"({"lists":{"listIds":[]}})", "lists.mode"},
        {R"({"lists":{"mode":"TEXTED","listIds":[]}})", "lists.mode"},
        {R"({"hiddenListIds":"list:a"})", "hiddenListIds"},
        {R"({"allowDelete":"true"})", "allowDelete"},
        {R"({"changesPerHour":1.25})", "changesPerHour"},
    });
}

TEST(RemindersRulesTest, HiddenListsWinAndChangingNeedsSeeing) {
    // Hiding beats both the mode and the change list: "hidden" is a change list here and still
    // gets neither right. Being a change list doesn't make a list visible either, so "unnamed"
    // gets nothing under CHOSEN. "other" is seen through ALL but is not in changeListIds, so it
    // can't be changed.
    Rules all;
    all.lists = {RemindersListsMode::all, {}};
    all.hiddenListIds = {"hidden"};
    all.changeListIds = {"hidden", "open"};
    Rules chosen;
    chosen.lists = {RemindersListsMode::chosen, {"named"}};
    chosen.changeListIds = {"named", "unnamed"};
    struct Case {
        const char* name;
        // Refers to one of the two rule sets above, which have to outlive the table.
        const Rules& rules;
        const char* listId;
        bool sees;
        bool changes;
    };
    const Case cases[] = {
        {"all, hidden", all, "hidden", false, false},
        {"all, open", all, "open", true, true},
        {"all, not a change list", all, "other", true, false},
        {"chosen, named", chosen, "named", true, true},
        {"chosen, change list not named", chosen, "unnamed", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rules.allowsSeeing(c.listId), c.sees) << c.name;
        EXPECT_EQ(c.rules.allowsChanging(c.listId), c.changes) << c.name;
    }
}

TEST(RemindersRulesTest, WrittenRulesReadBack) {
    Rules rules;
    rules.lists = {RemindersListsMode::chosen, {"list:1", "list:2"}};
    // Zero differs from the default of 30, so a limit lost in writing or taken for missing in
    // reading would be noticed.
    rules.changesPerHour = 0;
    expectReadsBack(rules);
}

}  // namespace
}  // namespace orvell

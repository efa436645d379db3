#include "connectors/messages/EffectivePolicy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "connectors/messages/PolicyBook.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell::messages {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

MessagesRules rulesWith(const std::function<void(MessagesRules&)>& change) {
    MessagesRules rules;
    change(rules);
    return rules;
}

const ChatFacts kDirect{"chat_direct", false, false};
const ChatFacts kDirectTexted{"chat_direct", false, true};
const ChatFacts kGroup{"chat_group", true, false};
const ChatFacts kGroupTexted{"chat_group", true, true};

TEST(MillisecondsTest, TimesRoundToWholeMillisecondsHalvesAwayFromZero) {
    using std::chrono::microseconds;
    struct Case {
        std::int64_t micros;
        std::int64_t expected;
    };
    for (const Case c : {Case{0, 0},
                         {1'499, 1},
                         {1'500, 2},
                         {-1'500, -2},
                         {-1'499, -1},
                         {499, 0},
                         {500, 1},
                         {-500, -1},
                         {1'700'000'000'000'000, 1'700'000'000'000}}) {
        EXPECT_EQ(millisecondsSince1970(WallTime(microseconds(c.micros))), c.expected) << c.micros;
    }
    EXPECT_EQ(millisecondsSince1970(wallTime(-1'234)), -1'234);
    // Times a WallTime cannot hold come back as its nearest.
    EXPECT_EQ(wallTime(kMax), WallTime::max());
    EXPECT_EQ(wallTime(kMin), WallTime::min());
}

TEST(MillisecondsTest, ArithmeticStopsAtTheEnds) {
    EXPECT_EQ(saturatingSubtract(kMin, 1), kMin);
    EXPECT_EQ(saturatingSubtract(kMax, -1), kMax);
    EXPECT_EQ(saturatingSubtract(5, 7), -2);
    EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
    EXPECT_EQ(saturatingAdd(kMin, -1), kMin);
    EXPECT_EQ(saturatingMultiply(kMax / 2, 3), kMax);
    EXPECT_EQ(saturatingMultiply(kMax / 2, -3), kMin);
    EXPECT_EQ(saturatingMultiply(-4, 5), -20);
    // A damaged stamp at the bottom end is not in any window, and nothing wraps.
    EXPECT_FALSE(inWindow(kMin, 0, 1));
    EXPECT_TRUE(inWindow(kMin + 1, kMin + 5, kMax));
}

TEST(EffectivePolicyTest, SeeingTestOfOneRuleSet) {
    struct Case {
        const char* name;
        MessagesRules rules;
        ChatFacts chat;
        bool visible;
    };
    const auto chosen = [](std::vector<std::string> ids) {
        return rulesWith([&](MessagesRules& r) { r.chats = {MessagesChatsMode::chosen, ids}; });
    };
    const auto mode = [](MessagesChatsMode m, bool groups) {
        return rulesWith([&](MessagesRules& r) {
            r.chats.mode = m;
            r.includeGroups = groups;
        });
    };
    const Case cases[] = {
        {"chosen, none listed", chosen({}), kDirectTexted, false},
        {"chosen, listed", chosen({"chat_direct"}), kDirect, true},
        {"listed and hidden", rulesWith([](MessagesRules& r) {
             r.chats.chatIds = {"chat_direct"};
             r.hiddenChatIds = {"chat_direct"};
         }),
         kDirect, false},
        {"listed by another id only", chosen({"chat_DIRECT"}), kDirect, false},
        {"all direct, direct", mode(MessagesChatsMode::allDirect, false), kDirect, true},
        {"all direct, group", mode(MessagesChatsMode::allDirect, false), kGroup, false},
        {"all direct, listed group", rulesWith([](MessagesRules& r) {
             r.chats = {MessagesChatsMode::allDirect, {"chat_group"}};
         }),
         kGroup, true},
        {"all direct with groups, group", mode(MessagesChatsMode::allDirect, true), kGroup, true},
        {"all direct, hidden direct", rulesWith([](MessagesRules& r) {
             r.chats.mode = MessagesChatsMode::allDirect;
             r.hiddenChatIds = {"chat_direct"};
         }),
         kDirect, false},
        {"texted, texted group", mode(MessagesChatsMode::texted, false), kGroupTexted, true},
        {"texted, untexted direct", mode(MessagesChatsMode::texted, true), kDirect, false},
        {"texted, untexted but listed", rulesWith([](MessagesRules& r) {
             r.chats = {MessagesChatsMode::texted, {"chat_direct"}};
         }),
         kDirect, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allowsSeeing(c.rules, c.chat), c.visible) << c.name;
    }
}

TEST(EffectivePolicyTest, WindowStartOfOneRuleSet) {
    const WallTime now = wallTime(1'700'000'000'000);
    const auto window = [&](std::optional<std::int64_t> days) {
        return windowStartMilliseconds(rulesWith([&](MessagesRules& r) { r.windowDays = days; }),
                                       now);
    };
    EXPECT_EQ(window(30), 1'697'408'000'000);
    EXPECT_EQ(window(std::nullopt), std::nullopt);
    EXPECT_EQ(window(1), 1'700'000'000'000 - kMillisecondsPerDay);
    // Zero or fewer days: closed, never "no window".
    EXPECT_EQ(window(0), kMax);
    EXPECT_EQ(window(-5), kMax);
    // Too many days to count in milliseconds: everything is inside.
    EXPECT_EQ(window(106'751'991'168), 1'700'000'000'000 - kMax);
    EXPECT_EQ(window(kMax), 1'700'000'000'000 - kMax);
    EXPECT_EQ(windowStartMilliseconds(rulesWith([](MessagesRules& r) { r.windowDays = kMax; }),
                                      wallTime(-1'000)),
              kMin);
}

TEST(EffectivePolicyTest, CombinationOfNoneOneAndTwoRuleSets) {
    const WallTime now = wallTime(1'700'000'000'000);
    const MessagesRules texted = rulesWith([](MessagesRules& r) {
        r.chats.mode = MessagesChatsMode::texted;
        r.hideCodes = false;
        r.pausesOnBurst = false;
        r.allowLinks = true;
        r.approveEachSend = true;
        r.windowDays = 30;
        r.sendsPerHour = 10;
        r.sendsPerDay = std::nullopt;
        r.newPeoplePerDay = std::nullopt;
        r.hiddenChatIds = {"chat_hidden"};
    });
    const MessagesRules listed = rulesWith([](MessagesRules& r) {
        r.chats = {MessagesChatsMode::chosen, {"chat_direct", "chat_group"}};
        r.sendChatIds = {"chat_direct"};
        r.hideCodes = true;
        r.pausesOnBurst = true;
        r.allowLinks = false;
        r.approveEachSend = false;
        r.windowDays = 7;
        r.sendsPerHour = std::nullopt;
        r.sendsPerDay = std::nullopt;
        r.newPeoplePerDay = 3;
    });

    struct Answers {
        bool canRead, seesDirect, seesGroup, sendsDirect, sendsGroup;
        std::optional<std::int64_t> windowStart;
        bool hidesCodes, pausesOnBurst, approvesEachSend, allowsLinks, hidesHidden;
        std::optional<std::int64_t> sendsPerHour, sendsPerDay, newPeoplePerDay;
    };
    struct Case {
        const char* name;
        AccessLevel access;
        std::vector<MessagesRules> ruleSets;
        Answers expected;
    };
    const std::int64_t days30 = 1'697'408'000'000;
    const std::int64_t days7 = 1'700'000'000'000 - 7 * kMillisecondsPerDay;
    const Case cases[] = {
        {"no rule set",
         AccessLevel::write,
         {},
         {false, false, false, false, false, std::nullopt, false, false, false, false, false, 0, 0,
          0}},
        {"texted, write",
         AccessLevel::write,
         {texted},
         {true, true, true, true, true, days30, false, false, true, true, true, 10, std::nullopt,
          std::nullopt}},
        {"texted, read",
         AccessLevel::read,
         {texted},
         {true, true, true, false, false, days30, false, false, true, true, true, 10, std::nullopt,
          0}},
        {"texted, off",
         AccessLevel::off,
         {texted},
         {false, false, false, false, false, days30, false, false, true, true, true, 10,
          std::nullopt, 0}},
        {"listed, write",
         AccessLevel::write,
         {listed},
         {true, true, true, true, false, days7, true, true, false, false, false, std::nullopt,
          std::nullopt, 3}},
        {"both, write",
         AccessLevel::write,
         {texted, listed},
         {true, true, true, true, false, days7, true, true, true, false, true, 10, std::nullopt,
          3}},
        {"both, read",
         AccessLevel::read,
         {listed, texted},
         {true, true, true, false, false, days7, true, true, true, false, true, 10, std::nullopt,
          0}},
    };
    const ChatFacts direct{"chat_direct", false, true};
    const ChatFacts group{"chat_group", true, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EffectivePolicy policy("agent", "App", c.access, c.ruleSets);
        const Answers& e = c.expected;
        EXPECT_EQ(policy.canRead(), e.canRead);
        EXPECT_EQ(policy.canSee(direct), e.seesDirect);
        EXPECT_EQ(policy.canSee(group), e.seesGroup);
        EXPECT_EQ(policy.canSend(direct), e.sendsDirect);
        EXPECT_EQ(policy.canSend(group), e.sendsGroup);
        EXPECT_EQ(policy.windowStartMilliseconds(now), e.windowStart);
        EXPECT_EQ(policy.hidesCodes(), e.hidesCodes);
        EXPECT_EQ(policy.pausesOnBurst(), e.pausesOnBurst);
        EXPECT_EQ(policy.approvesEachSend(), e.approvesEachSend);
        EXPECT_EQ(policy.allowsLinks(), e.allowsLinks);
        EXPECT_EQ(policy.hides("chat_hidden"), e.hidesHidden);
        EXPECT_FALSE(policy.hides("chat_direct"));
        EXPECT_EQ(policy.sendsPerHour(), e.sendsPerHour);
        EXPECT_EQ(policy.sendsPerDay(), e.sendsPerDay);
        EXPECT_EQ(policy.newPeoplePerDay(), e.newPeoplePerDay);
    }
}

TEST(EffectivePolicyTest, SmallestLimitAndLatestWindowWin) {
    const auto limits = [](std::optional<std::int64_t> hour, std::optional<std::int64_t> days) {
        return rulesWith([&](MessagesRules& r) {
            r.sendsPerHour = hour;
            r.windowDays = days;
        });
    };
    const WallTime now = wallTime(1'700'000'000'000);
    const EffectivePolicy tenAndNone("a", "A", AccessLevel::write,
                                     {limits(10, std::nullopt), limits(std::nullopt, 30)});
    EXPECT_EQ(tenAndNone.sendsPerHour(), 10);
    EXPECT_EQ(tenAndNone.windowStartMilliseconds(now), 1'697'408'000'000);
    const EffectivePolicy noneAndNone(
        "a", "A", AccessLevel::write,
        {limits(std::nullopt, std::nullopt), limits(std::nullopt, std::nullopt)});
    EXPECT_EQ(noneAndNone.sendsPerHour(), std::nullopt);
    EXPECT_EQ(noneAndNone.windowStartMilliseconds(now), std::nullopt);
    const EffectivePolicy closed("a", "A", AccessLevel::write, {limits(3, 30), limits(-1, 0)});
    EXPECT_EQ(closed.sendsPerHour(), -1);
    EXPECT_EQ(closed.windowStartMilliseconds(now), kMax);
}

AgentPolicy<MessagesRules> policy(std::string agentId, std::string name, AccessLevel access) {
    return {std::move(agentId), std::move(name), access, MessagesRules{}};
}

TEST(PolicyBookTest, ApplyReplacesTheBookAndLaterDuplicatesWin) {
    PolicyBook book;
    book.apply({policy("old", "Old", AccessLevel::read)});
    book.apply({policy("b", "First B", AccessLevel::read), policy("a", "A", AccessLevel::write),
                policy("b", "Second B", AccessLevel::write)});
    ASSERT_EQ(book.records.size(), 2u);
    EXPECT_EQ(book.effective("old"), std::nullopt);
    EXPECT_EQ(book.effective("b"),
              EffectivePolicy("b", "Second B", AccessLevel::write, {MessagesRules{}}));
    const auto all = book.effectivePolicies();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].agentId(), "a");
    EXPECT_EQ(all[1].agentId(), "b");

    book.apply({});
    EXPECT_TRUE(book.records.empty());
    EXPECT_EQ(book.effective("a"), std::nullopt);
    EXPECT_TRUE(book.effectivePolicies().empty());
}

TEST(PolicyBookTest, EffectivePoliciesComeInByteOrderOfAgentIds) {
    PolicyBook book;
    book.apply({policy("a", "a", AccessLevel::read), policy("B", "B", AccessLevel::read),
                policy("é", "é", AccessLevel::read), policy("Z", "Z", AccessLevel::read)});
    std::vector<std::string> ids;
    for (const EffectivePolicy& p : book.effectivePolicies()) {
        ids.push_back(p.agentId());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "Z", "a", "é"}));
}

TEST(PolicyBookTest, JsonForm) {
    PolicyBook book;
    book.apply({policy("a1", "Helper", AccessLevel::write)});
    book.records["a1"].latest.rules.windowDays = std::nullopt;
    const std::string rulesJson =
        withKey(encodeJson(MessagesRules::defaults), "windowDays", "null");
    runJsonCases({
        roundTrip<PolicyBook>("empty", R"({"records":{}})", PolicyBook{}),
        roundTrip<PolicyBook>("one app",
                              R"({"records":{"a1":{"latest":{"agentId":"a1","name":"Helper",)"
                              R"("access":"WRITE","rules":)" +
                                  rulesJson + "}}}}",
                              book),
        readsAs<PolicyBook>(
            "rules keys take their defaults",
            R"({"records":{"x":{"latest":{"agentId":"x","name":"X","access":"OFF","rules":{}}}}})",
            [] {
                PolicyBook b;
                b.apply({policy("x", "X", AccessLevel::off)});
                return b;
            }()),
        readFails<PolicyBook>("no records", "{}", "records"),
        readFails<PolicyBook>("no latest", R"({"records":{"x":{}}})", "records.x.latest"),
        readFails<PolicyBook>(
            "no rules", R"({"records":{"x":{"latest":{"agentId":"x","name":"X","access":"OFF"}}}})",
            "records.x.latest.rules"),
        readFails<PolicyBook>(
            "unknown access",
            R"({"records":{"x":{"latest":{"agentId":"x","name":"X","access":"ALL","rules":{}}}}})",
            "records.x.latest.access"),
    });
}

}  // namespace
}  // namespace orvell::messages

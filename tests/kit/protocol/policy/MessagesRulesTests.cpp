/*
 * Checks the JSON form of message rules, whose four numeric limits are optional: null there means
 * no limit, whereas null for another key keeps the default. Reading skips unknown keys, but a
 * wrong kind or an unknown mode fails with the path of the bad key. Compile-time checks also keep
 * this type out of the shared policy book.
 */
#include "kit/protocol/policy/MessagesRules.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/policy/ConnectorRuleSet.hpp"
#include "kit/protocol/policy/HeldPolicyBook.hpp"
#include "tests/kit/protocol/policy/RuleSetTesting.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

using Rules = MessagesRules;

// Turns the question whether the book accepts R into a bool. Because R is a template parameter, an
// unmet constraint makes the concept false instead of breaking the build.
template <class R>
concept BookCanHold = requires {
    typename HeldPolicyBook<R>;
};

// The Messages connector keeps its policies itself; a shared book of these rules must not compile.
static_assert(!ConnectorRuleSet<MessagesRules>);
// Tests the book itself: the assertion above would still pass if the book stopped asking for the
// concept.
static_assert(!BookCanHold<MessagesRules>);
// The number is a constant of the type and has no key in the JSON, so a policy can switch
// pausesOnBurst but cannot change the limit.
static_assert(MessagesRules::burstSendLimit == 5);

TEST(MessagesRulesTest, DefaultsAreWrittenWithEveryKey) {
    EXPECT_EQ(
        encodeJson(MessagesRules::defaults),
        R"({"allowLinks":false,"approveEachSend":false,"chats":{"chatIds":[],"mode":"CHOSEN"},)"
        R"("hiddenChatIds":[],"hideCodes":true,"includeGroups":false,"newPeoplePerDay":0,)"
        R"("pausesOnBurst":true,"sendChatIds":[],"sendsPerDay":40,"sendsPerHour":10,"windowDays":30})");
    EXPECT_TRUE(MessagesRules{} == MessagesRules::defaults);
}

TEST(MessagesRulesTest, ReadingKeepsDefaultsAndTakesValuesUnchanged) {
    expectRulesRead<Rules>({
        {"{}", {}},
        // A null limit means no limit; any other null keeps the default.
        {R"({"windowDays":null})", [](Rules& r) { r.windowDays.reset(); }},
        {R"({"sendsPerHour":null})", [](Rules& r) { r.sendsPerHour.reset(); }},
        {R"({"sendsPerDay":null})", [](Rules& r) { r.sendsPerDay.reset(); }},
        {R"({"newPeoplePerDay":null})", [](Rules& r) { r.newPeoplePerDay.reset(); }},
        {R"({"chats":null,"hiddenChatIds":null,"includeGroups":null,"hideCodes":null,)"
         R"("sendChatIds":null,"allowLinks":null,"approveEachSend":null,"pausesOnBurst":null})",
         {}},
        // Nothing is clamped: a negative window stays negative (the connector treats it as
        // closed), a zero cap stays zero.
        {R"({"sendsPerDay":0,"windowDays":-1})",
         [](Rules& r) {
             r.sendsPerDay = 0;
             r.windowDays = -1;
         }},
        {R"({"windowDays":7.0,"newPeoplePerDay":3})",
         [](Rules& r) {
             // 7.0 has no fraction and is taken as the integer 7, while 1.5 fails in the next
             // test.
             r.windowDays = 7;
             r.newPeoplePerDay = 3;
         }},
        {R"({"chats":{"mode":"ALL_DIRECT","chatIds":["c2","c1","c2"]},"includeGroups":true})",
         [](Rules& r) {
             // The ids keep their order and their repeat, even under a mode other than chosen.
             r.chats = {MessagesChatsMode::allDirect, {"c2", "c1", "c2"}};
             r.includeGroups = true;
         }},
        {R"({"chats":{"mode":"TEXTED","chatIds":[]},"hiddenChatIds":["h"],"sendChatIds":["s"]})",
         [](Rules& r) {
             r.chats.mode = MessagesChatsMode::texted;
             r.hiddenChatIds = {"h"};
             r.sendChatIds = {"s"};
         }},
        {R"({"hideCodes":false,"allowLinks":true,"approveEachSend":true,"pausesOnBurst":false})",
         [](Rules& r) {
             r.hideCodes = false;
             r.allowLinks = true;
             r.approveEachSend = true;
             r.pausesOnBurst = false;
         }},
        {R"({"someFutureRule":{"x":1}})", {}},
    });
}

TEST(MessagesRulesTest, WrongKindsAndUnknownModesFailTheRuleSet) {
    // Modes belong to their own enum, so ALL is unknown here although browser and notes rules
    // accept it. Top-level values that are not objects fail at the empty path, as there is no key
    // to name.
    expectRulesFail<Rules>({
        {R"({"chats":{"mode":"ALL_DIRECT"}})", "chats.chatIds"},
        {R"({"chats":{"chatIds":[]}})", "chats.mode"},
        {R"({"chats":{"mode":"ALL","chatIds":[]}})", "chats.mode"},
        {R"({"chats":{"mode":"chosen","chatIds":[]}})", "chats.mode"},
        {R"({"chats":["c1"]})", "chats"},
        {R"({"hideCodes":"true"})", "hideCodes"},
        {R"({"includeGroups":1})", "includeGroups"},
        {R"({"windowDays":1.5})", "windowDays"},
        {R"({"sendsPerHour":"10"})", "sendsPerHour"},
        {R"({"newPeoplePerDay":true})", "newPeoplePerDay"},
        {R"({"hiddenChatIds":"c1"})", "hiddenChatIds"},
        {R"({"sendChatIds":["c1",2]})", "sendChatIds[1]"},
        {"null", ""},
        {"[]", ""},
        {"30", ""},
    });
}

TEST(MessagesRulesTest, NoLimitIsWrittenAsNullAndReadsBack) {
    Rules rules;
    rules.windowDays.reset();
    rules.sendsPerHour.reset();
    const JSONValue written = toJson(rules);
    // The key must be present and null: if it were left out, reading would bring back the default
    // of 30 days.
    EXPECT_TRUE(written.find("windowDays")->isNull());
    EXPECT_TRUE(written.find("sendsPerHour")->isNull());
    // Twelve is the full set of keys, so clearing a limit changes its value without removing its
    // key.
    EXPECT_EQ(written.ifObject()->size(), 12u);
    expectReadsBack(rules);

    rules.chats = {MessagesChatsMode::texted, {"chat:1"}};
    // The default here is 0, so a lost null would turn no limit into the tightest cap.
    rules.newPeoplePerDay.reset();
    rules.windowDays = -1;
    expectReadsBack(rules);
}

}  // namespace
}  // namespace orvell

/*
 * Checks the protocol's constants and close codes, then the JSON form of each frame's payload
 * without the "type" key, which the frame coder adds. Most payloads go through expectRecordCases,
 * which reads an input, compares the text written from it and reads that text back, or expects
 * JsonReadError when no output is given. The policies frame is tested in two steps: its rules are
 * first kept as plain JSON, then converted to a connector's own rule type by decodingRules.
 */
#include "kit/protocol/frames/DeviceProtocol.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/frames/AckFrame.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/frames/HelloFrame.hpp"
#include "kit/protocol/frames/SleepFrame.hpp"
#include "kit/protocol/frames/WelcomeFrame.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

TEST(DeviceProtocolTest, Constants) {
    EXPECT_EQ(DeviceProtocol::version, 1);
    // The exact text matters, spacing included: FrameCoder's output for a ping is compared with
    // this constant in the frame coder tests.
    EXPECT_EQ(DeviceProtocol::pingText, "{\"type\":\"ping\"}");
    EXPECT_EQ(DeviceProtocol::pingText.size(), 15u);
    EXPECT_EQ(DeviceProtocol::pongText, "{\"type\":\"pong\"}");
    EXPECT_EQ(DeviceProtocol::pingIntervalSeconds, 30.0);
}

// The codes on either side of the range, 3999 and 4003, have no member, nor do the standard
// WebSocket codes 1000 and 1006, so callers must handle an empty result.
TEST(DeviceCloseCodeTest, OnlyTheServicesOwnCodesHaveAMember) {
    const std::pair<int, std::optional<DeviceCloseCode>> cases[] = {
        {4000, DeviceCloseCode::replaced},
        {4001, DeviceCloseCode::disconnected},
        {4002, DeviceCloseCode::protocolMismatch},
        {1000, std::nullopt},
        {1006, std::nullopt},
        {3999, std::nullopt},
        {4003, std::nullopt},
        {-4000, std::nullopt},
    };
    for (const auto& [code, member] : cases) {
        EXPECT_EQ(deviceCloseCode(code), member) << code;
        // For a known code the mapping is also checked backwards: 4001 gives disconnected, and
        // disconnected must give 4001.
        if (member) {
            EXPECT_EQ(rawValue(*member), code);
        }
    }
}

TEST(HelloFrameTest, ReadsAndWrites) {
    // Already in written form, with sorted keys, so it can be spliced into both the input and the
    // expected text. The slash in its target must come out unescaped.
    const std::string manifest =
        R"({"events":["message.received"],"id":"messages","name":"Messages",)"
        R"("permissions":[{"kind":"AUTOMATION","status":"GRANTED","target":"com.x/y"}],)"
        R"("state":"READY","tools":["list_chats"],"version":"1.0"})";
    // Inputs list their keys in a different order from the expected texts, which shows that
    // writing sorts the keys and doesn't depend on how the frame arrived. An element of connectors
    // that isn't a full manifest, such as {}, fails the whole hello.
    expectRecordCases<HelloFrame>({
        // No Apple account: the key is left out; null reads as none too.
        {R"({"protocolVersion":1,"appVersion":"1.2","osVersion":"15.4.1","connectors":[]})",
         R"({"appVersion":"1.2","connectors":[],"osVersion":"15.4.1","protocolVersion":1})"},
        {R"({"appleAccount":null,"protocolVersion":1,"appVersion":"1","osVersion":"15",)"
         R"("connectors":[]})",
         R"({"appVersion":"1","connectors":[],"osVersion":"15","protocolVersion":1})"},
        {R"({"appleAccount":"a@b.c","protocolVersion":1,"appVersion":"1","osVersion":"15",)"
         R"("connectors":[)" +
             manifest + "]}",
         R"({"appVersion":"1","appleAccount":"a@b.c","connectors":[)" + manifest +
             R"(],"osVersion":"15","protocolVersion":1})"},
        // Required keys and kinds.
        {R"({"appVersion":"1","osVersion":"15","connectors":[]})", std::nullopt},
        {R"({"protocolVersion":1,"appVersion":"1","osVersion":"15"})", std::nullopt},
        {R"({"protocolVersion":1.5,"appVersion":"1","osVersion":"15","connectors":[]})",
         std::nullopt},
        {R"({"protocolVersion":1,"appVersion":1,"osVersion":"15","connectors":[]})", std::nullopt},
        {R"({"protocolVersion":1,"appVersion":"1","osVersion":"15","connectors":[{}]})",
         std::nullopt},
    });
    // A hello built in code announces the current protocol version unless the caller sets another.
    EXPECT_EQ(HelloFrame{}.protocolVersion, DeviceProtocol::version);
}

TEST(WelcomeFrameTest, ReadsAndWritesAndLooksUpLastEvents) {
    // lastEventId is a required object: empty is fine, but missing, null, or holding a value that
    // isn't a string fails. In the second case "photos" keeps its event id "p/1" with the slash
    // unescaped.
    expectRecordCases<WelcomeFrame>({
        {R"({"protocolVersion":1,"deviceId":"d1","accountLabel":"A","lastEventId":{}})",
         R"({"accountLabel":"A","deviceId":"d1","lastEventId":{},"protocolVersion":1})"},
        {R"({"protocolVersion":1,"deviceId":"d","accountLabel":"A","lastEventId":{"photos":"p/1"}})",
         R"({"accountLabel":"A","deviceId":"d","lastEventId":{"photos":"p/1"},"protocolVersion":1})"},
        {R"({"protocolVersion":1,"deviceId":"d","accountLabel":"A"})", std::nullopt},
        {R"({"protocolVersion":1,"deviceId":"d","accountLabel":"A","lastEventId":null})",
         std::nullopt},
        {R"({"protocolVersion":1,"deviceId":"d","accountLabel":"A","lastEventId":{"x":1}})",
         std::nullopt},
    });

    const auto welcome = decodeJson<WelcomeFrame>(
        R"({"protocolVersion":1,"deviceId":"d","accountLabel":"A","lastEventId":{"messages":"m7"}})");
    // The lookup goes from the enum to the map's text key: ConnectorID::messages finds the entry
    // under "messages". A connector without an entry gives nothing rather than an empty id, and so
    // does a default-built frame.
    EXPECT_EQ(welcome.lastEventIdFor(ConnectorID::messages), "m7");
    EXPECT_EQ(welcome.lastEventIdFor(ConnectorID::photos), std::nullopt);
    EXPECT_EQ(WelcomeFrame{}.lastEventIdFor(ConnectorID::messages), std::nullopt);
}

// Reading accepts arguments and agent as missing or null, but writing puts both keys in: no
// arguments become {} and no agent becomes null. This differs from the hello frame, which leaves
// an absent appleAccount out.
TEST(CallFrameTest, ArgumentsAndAgentAreOptionalButAlwaysWritten) {
    // Three inputs share this output: both keys missing, both null, and this text itself. The
    // third shows that the written form is stable when read again.
    const std::string written =
        R"({"agent":null,"arguments":{},"connector":"notes","deadlineMilliseconds":30000,)"
        R"("id":"c1","tool":"list_notes"})";
    // An agent is all or nothing: null means none, while {} or an object with just agentId fails.
    // A deadline of 1e300 must fail too, not be clamped or wrapped, as no 64-bit integer can hold
    // it.
    expectRecordCases<CallFrame>({
        {R"({"id":"c1","connector":"notes","tool":"list_notes","deadlineMilliseconds":30000})",
         written},
        {R"({"id":"c1","connector":"notes","tool":"list_notes","deadlineMilliseconds":30000,)"
         R"("arguments":null,"agent":null})",
         written},
        {written, written},
        {R"({"id":"c2","connector":"messages","tool":"send_message","deadlineMilliseconds":5,)"
         R"("arguments":{"text":"a/b","chatId":"chat:1"},"agent":{"agentId":"a1","name":"App"}})",
         R"({"agent":{"agentId":"a1","name":"App"},"arguments":{"chatId":"chat:1","text":"a/b"},)"
         R"("connector":"messages","deadlineMilliseconds":5,"id":"c2","tool":"send_message"})"},
        // Keys nobody names are ignored.
        {R"({"id":"c1","connector":"notes","tool":"list_notes","deadlineMilliseconds":30000,)"
         R"("traceId":"t"})",
         written},
        // Required keys, kinds, and connectors outside the six.
        {R"({"id":"c1","connector":"notes","tool":"list_notes"})", std::nullopt},
        {R"({"connector":"notes","tool":"t","deadlineMilliseconds":1})", std::nullopt},
        {R"({"id":"c1","tool":"t","deadlineMilliseconds":1})", std::nullopt},
        {R"({"id":"c1","connector":"notes","deadlineMilliseconds":1})", std::nullopt},
        {R"({"id":"c1","connector":"calendar","tool":"t","deadlineMilliseconds":1})", std::nullopt},
        {R"({"id":"c1","connector":"Notes","tool":"t","deadlineMilliseconds":1})", std::nullopt},
        {R"({"id":"c1","connector":"notes","tool":"t","deadlineMilliseconds":"1"})", std::nullopt},
        {R"({"id":"c1","connector":"notes","tool":"t","deadlineMilliseconds":1e300})",
         std::nullopt},
        {R"({"id":"c1","connector":"notes","tool":"t","deadlineMilliseconds":1,"arguments":[]})",
         std::nullopt},
        {R"({"id":"c1","connector":"notes","tool":"t","deadlineMilliseconds":1,"agent":{}})",
         std::nullopt},
        {R"({"id":"c1","connector":"notes","tool":"t","deadlineMilliseconds":1,)"
         R"("agent":{"agentId":"a"}})",
         std::nullopt},
    });
}

// Event times are exact integers. A reader that passed them through a double would turn
// 9007199254740993 into 9007199254740992 without any error.
TEST(EventFrameTest, KeepsEveryDigitOfTheTime) {
    // 2^53 + 1 and the largest 64-bit integer, neither of which a double holds.
    for (const char* time : {"9007199254740993", "9223372036854775807", "-1", "0"}) {
        const std::string text =
            std::string(R"({"connector":"photos","data":{"n":1},)") +
            R"("eventId":"e1","name":"photo.added","occurredAtMilliseconds":)" + time + "}";
        // The keys are already sorted, so input and expected output are one text, and a single
        // changed digit would show.
        expectRecordCases<EventFrame>({{text, text}});
    }
    const auto event =
        decodeJson<EventFrame>(R"({"connector":"photos","data":{},"eventId":"e","name":"n",)"
                               R"("occurredAtMilliseconds":9007199254740993})");
    // Compares the number itself, since equal texts alone would not prove that the field holds the
    // right value.
    EXPECT_EQ(event.occurredAtMilliseconds, 9007199254740993);

    // Data must be present and not null, even though {} is accepted. 1.5 has no integer value and
    // 9223372036854775808 is one more than a signed 64-bit integer can hold; both must fail
    // instead of being rounded.
    expectRecordCases<EventFrame>({
        {R"({"connector":"photos","eventId":"e","name":"n","occurredAtMilliseconds":1})",
         std::nullopt},
        {R"({"connector":"photos","data":null,"eventId":"e","name":"n","occurredAtMilliseconds":1})",
         std::nullopt},
        {R"({"connector":"photos","data":{},"eventId":"e","name":"n","occurredAtMilliseconds":1.5})",
         std::nullopt},
        {R"({"connector":"photos","data":{},"eventId":"e","name":"n",)"
         R"("occurredAtMilliseconds":9223372036854775808})",
         std::nullopt},
        {R"({"connector":"cameras","data":{},"eventId":"e","name":"n","occurredAtMilliseconds":1})",
         std::nullopt},
    });
}

TEST(SmallFramesTest, AckAndSleep) {
    expectRecordCases<AckFrame>({
        {R"({"eventId":"e/1","connector":"reminders"})",
         R"({"connector":"reminders","eventId":"e/1"})"},
        {R"({"connector":"reminders"})", std::nullopt},
        {R"({"connector":"alarms","eventId":"e"})", std::nullopt},
    });
    // keepAwake takes a real JSON boolean: neither "true" nor 0 is converted. Unknown keys such as
    // "x" are dropped, so they are missing from the written text.
    expectRecordCases<SleepFrame>({
        {R"({"keepAwake":true})", R"({"keepAwake":true})"},
        {R"({"keepAwake":false,"x":1})", R"({"keepAwake":false})"},
        {R"({})", std::nullopt},
        {R"({"keepAwake":"true"})", std::nullopt},
        {R"({"keepAwake":0})", std::nullopt},
    });
}

// A small rule set standing in for a connector's own: absent or null rule keys take defaults,
// a wrong kind fails.
struct SampleRules {
    // These initial values are the defaults that rules with missing keys end up with.
    std::int64_t maxPerHour = 10;
    bool allowSend = false;

    bool operator==(const SampleRules&) const = default;
    // Ties each JSON key to its member and says what a missing key means. A new member needs an
    // entry here before it can be read from rules.
    static constexpr auto jsonFields() {
        return std::tuple{
            field("maxPerHour", &SampleRules::maxPerHour, FieldRule::defaultWhenMissing),
            field("allowSend", &SampleRules::allowSend, FieldRule::defaultWhenMissing),
        };
    }
};

TEST(ConnectorPoliciesFrameTest, RulesStayJsonUntilTheConnectorTypesThem) {
    // Agent a1 sets just allowSend and a2 just maxPerHour, so each one needs a default for the
    // other key. The unknown "x" must survive as long as the rules are plain JSON.
    const std::string text =
        R"({"agents":[{"access":"WRITE","agentId":"a1","name":"One","rules":{"allowSend":true}},)"
        R"({"access":"READ","agentId":"a2","name":"Two","rules":{"maxPerHour":3,"x":[1]}}],)"
        R"("connector":"messages"})";
    // With JSONValue as the rule type, even the number 7 passes as rules. The frame around them
    // stays strict: "drive" is not a connector, "ALL" is not an access level, and both keys are
    // required.
    expectRecordCases<ConnectorPoliciesFrame<JSONValue>>({
        {text, text},
        {R"({"connector":"files","agents":[]})", R"({"agents":[],"connector":"files"})"},
        // Rules of any shape stay as they came.
        {R"({"connector":"files","agents":[{"access":"OFF","agentId":"a","name":"n","rules":7}]})",
         R"({"agents":[{"access":"OFF","agentId":"a","name":"n","rules":7}],"connector":"files"})"},
        {R"({"connector":"files"})", std::nullopt},
        {R"({"agents":[]})", std::nullopt},
        {R"({"connector":"drive","agents":[]})", std::nullopt},
        {R"({"connector":"files","agents":[{"access":"ALL","agentId":"a","name":"n","rules":{}}]})",
         std::nullopt},
    });

    const auto frame = decodeJson<ConnectorPoliciesFrame<JSONValue>>(text);
    // Converts the rules and carries the connector and the agents' other fields over; the lines
    // below check samples of each.
    const ConnectorPoliciesFrame<SampleRules> typed = frame.decodingRules<SampleRules>();
    EXPECT_EQ(typed.connector, ConnectorID::messages);
    // Stops the test unless there are two agents, because the lines below index both.
    ASSERT_EQ(typed.agents.size(), 2u);
    EXPECT_EQ(typed.agents[0].agentId, "a1");
    EXPECT_EQ(typed.agents[0].access, AccessLevel::write);
    // 10 is the default, as a1's rules give no maxPerHour; true comes from the JSON.
    EXPECT_EQ(typed.agents[0].rules, (SampleRules{10, true}));
    EXPECT_EQ(typed.agents[1].name, "Two");
    // 3 comes from the JSON and false is the default. The unknown key "x" is ignored when the
    // rules get their type.
    EXPECT_EQ(typed.agents[1].rules, (SampleRules{3, false}));

    // One agent's rules that don't fit fail the whole frame, naming where.
    const auto bad = decodeJson<ConnectorPoliciesFrame<JSONValue>>(
        R"({"connector":"messages","agents":[{"access":"READ","agentId":"a1","name":"n",)"
        R"("rules":{}},{"access":"READ","agentId":"a2","name":"n","rules":{"maxPerHour":"9"}}]})");
    // The frame itself reads well, since "9" is valid JSON; the wrong kind comes to light when the
    // rules are typed.
    try {
        (void)bad.decodingRules<SampleRules>();
        ADD_FAILURE() << "rules of the wrong kind were taken";
    } catch (const JsonReadError& e) {
        // The path starts at the frame's root and counts agents from zero. The first agent's empty
        // rules are valid, so the error has to name the second.
        EXPECT_EQ(e.path(), "agents[1].rules.maxPerHour");
    }
    // Missing keys take defaults, but the rules must still be an object: [] is not read as a rule
    // set with nothing in it.
    const auto notAnObject = decodeJson<ConnectorPoliciesFrame<JSONValue>>(
        R"({"connector":"messages","agents":[{"access":"READ","agentId":"a","name":"n","rules":[]}]})");
    EXPECT_THROW((void)notAnObject.decodingRules<SampleRules>(), JsonReadError);
}

}  // namespace
}  // namespace orvell

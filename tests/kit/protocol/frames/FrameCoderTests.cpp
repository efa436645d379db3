/*
 * Tests the coder that turns whole frames into text and back by merging a "type" key with the
 * payload's own keys. Frames come in two families, read by macFrame and workerFrame, and each
 * reader rejects the types of the other direction. The first tests fix the exact text of each
 * sample frame, the middle ones sort read failures into unknown types and malformed input, and the
 * last cover round trips and write failures. Small builder functions supply sample payloads, so
 * tests share no changing state.
 */
#include "kit/protocol/frames/FrameCoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvell {
namespace {

// "path" is given before "limit" so that the expected text, where "limit" comes first, shows that
// argument keys are sorted.
CallFrame sampleCall() {
    return CallFrame{"c1",
                     ConnectorID::files,
                     "read_file",
                     JSONObject{{"path", "notes/a.md"}, {"limit", 10}},
                     CallAgent{"a1", "Writer"},
                     30000};
}

// The slash in "a/b" is what the unescaped-slash test below looks for.
ResultFrame sampleResult() {
    return ResultFrame{"c1", CallOutcome::success(JSONObject{{"text", "a/b"}})};
}

// The time is 2^53 + 1, which a double can't hold, so a coder that went through double would
// change its last digit.
EventFrame sampleEvent() {
    return EventFrame{ConnectorID::messages, "message.received", "m/42", 9007199254740993,
                      JSONObject{{"chatId", "chat:1"}}};
}

TEST(FrameCoderTest, MacFramesWriteFlatSortedCompactObjects) {
    HelloFrame hello{1, "1.2", "15.4.1", {}, std::nullopt};
    // "type" is sorted in among the payload's keys rather than put first: in a result it falls
    // between "ok" and "value". A success has "value" and no "error"; a failure has "error" and no
    // "value".
    const std::pair<MacFrame, std::string> cases[] = {
        {MacFrame::ping(), R"({"type":"ping"})"},
        {MacFrame::sleep(SleepFrame{true}), R"({"keepAwake":true,"type":"sleep"})"},
        {MacFrame::hello(hello),
         R"({"appVersion":"1.2","connectors":[],"osVersion":"15.4.1","protocolVersion":1,)"
         R"("type":"hello"})"},
        {MacFrame::result(sampleResult()), R"({"id":"c1","ok":true,"type":"result","value":{)"
                                           R"("text":"a/b"}})"},
        {MacFrame::result(
             ResultFrame{"c2", CallOutcome::failure({ConnectorErrorCode::paused, "Paused."})}),
         R"({"error":{"code":"PAUSED","message":"Paused."},"id":"c2","ok":false,"type":"result"})"},
        {MacFrame::event(sampleEvent()),
         R"({"connector":"messages","data":{"chatId":"chat:1"},"eventId":"m/42",)"
         R"("name":"message.received","occurredAtMilliseconds":9007199254740993,"type":"event"})"},
    };
    for (const auto& [frame, text] : cases) {
        EXPECT_EQ(FrameCoder::text(frame), text);
        // Encoding the same frame twice must give the same text, so key order can't depend on
        // anything outside the frame.
        EXPECT_EQ(FrameCoder::text(frame), FrameCoder::text(frame));
        EXPECT_EQ(FrameCoder::macFrame(text), frame) << text;
    }
    // The coder and the protocol constant state the ping text separately; this keeps them from
    // drifting apart.
    EXPECT_EQ(FrameCoder::text(MacFrame::ping()), DeviceProtocol::pingText);
    EXPECT_EQ(FrameCoder::macFrame(DeviceProtocol::pingText).kind(), MacFrame::Kind::ping);
}

TEST(FrameCoderTest, WorkerFramesWriteFlatSortedCompactObjects) {
    // The call is written with its agent and arguments as nested objects, and the policies frame
    // carries its rules as plain JSON, whatever connector they belong to.
    const std::pair<WorkerFrame, std::string> cases[] = {
        {WorkerFrame::pong(), R"({"type":"pong"})"},
        {WorkerFrame::ack(AckFrame{ConnectorID::photos, "p1"}),
         R"({"connector":"photos","eventId":"p1","type":"ack"})"},
        {WorkerFrame::welcome(WelcomeFrame{1, "d", "Ann", {{"photos", "p1"}}}),
         R"({"accountLabel":"Ann","deviceId":"d","lastEventId":{"photos":"p1"},)"
         R"("protocolVersion":1,"type":"welcome"})"},
        {WorkerFrame::call(sampleCall()),
         R"({"agent":{"agentId":"a1","name":"Writer"},"arguments":{"limit":10,"path":"notes/a.md"},)"
         R"("connector":"files","deadlineMilliseconds":30000,"id":"c1","tool":"read_file",)"
         R"("type":"call"})"},
        {WorkerFrame::policies(ConnectorPoliciesFrame<JSONValue>{
             ConnectorID::notes,
             {AgentPolicy<JSONValue>{"a", "n", AccessLevel::read, JSONObject{{"folders", "x"}}}}}),
         R"({"agents":[{"access":"READ","agentId":"a","name":"n","rules":{"folders":"x"}}],)"
         R"("connector":"notes","type":"policies"})"},
    };
    for (const auto& [frame, text] : cases) {
        EXPECT_EQ(FrameCoder::text(frame), text);
        EXPECT_EQ(FrameCoder::workerFrame(text), frame) << text;
    }
    EXPECT_EQ(FrameCoder::text(WorkerFrame::pong()), DeviceProtocol::pongText);
}

TEST(FrameCoderTest, ReadsWhatEachDirectionKnows) {
    // Frames without payload ignore other keys.
    EXPECT_EQ(FrameCoder::workerFrame(R"({"type":"pong","at":12,"x":{"y":[]}})"),
              WorkerFrame::pong());
    // "type" needn't be the first key; the reader finds it wherever it stands.
    EXPECT_EQ(FrameCoder::macFrame(R"({"x":null,"type":"ping"})"), MacFrame::ping());

    // A call without arguments and agent reads with the empty map and no agent, and is written
    // with both keys.
    const WorkerFrame call = FrameCoder::workerFrame(
        R"({"type":"call","id":"c","connector":"notes","tool":"t","deadlineMilliseconds":1})");
    // Must stop the test on a wrong kind, since ifCall() is dereferenced right below and gives a
    // null pointer for other kinds.
    ASSERT_EQ(call.kind(), WorkerFrame::Kind::call);
    EXPECT_TRUE(call.ifCall()->arguments.empty());
    EXPECT_EQ(call.ifCall()->agent, std::nullopt);
    EXPECT_EQ(FrameCoder::text(call),
              R"({"agent":null,"arguments":{},"connector":"notes","deadlineMilliseconds":1,)"
              R"("id":"c","tool":"t","type":"call"})");

    // Policies keep rules of any shape as JSON.
    const WorkerFrame policies = FrameCoder::workerFrame(
        R"({"type":"policies","connector":"browser","agents":[{"access":"WRITE","agentId":"a",)"
        R"("name":"n","rules":[1,"two",{"three":3.5}]}]})");
    ASSERT_EQ(policies.kind(), WorkerFrame::Kind::policies);
    EXPECT_TRUE(policies.ifPolicies()->agents.at(0).rules.isArray());
    // Asking for the payload of another kind gives null instead of throwing.
    EXPECT_EQ(policies.ifCall(), nullptr);
}

// The type is judged before the payload. The hello and call cases lack required keys, yet the
// error is unknownType and not a read error, because the reader for that direction doesn't know
// the type at all.
TEST(FrameCoderTest, UnknownTypesAndTypesOfTheOtherDirection) {
    struct Case {
        const char* text;
        bool worker;  // read with workerFrame, else macFrame
        const char* type;
    };
    // Types are matched exactly: "Pong" differs in case and "sleep " in its trailing space. An
    // empty type is present and is text, so it counts as unknown, not as missing.
    const Case cases[] = {
        {R"({"type":"Pong"})", true, "Pong"},
        {R"({"type":"hello","protocolVersion":1})", true, "hello"},
        {R"({"type":"ping"})", true, "ping"},
        {R"({"type":"pong"})", false, "pong"},
        {R"({"type":"call","id":"c"})", false, "call"},
        {R"({"type":""})", true, ""},
        {R"({"type":"sleep "})", false, "sleep "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            if (c.worker) {
                (void)FrameCoder::workerFrame(c.text);
            } else {
                (void)FrameCoder::macFrame(c.text);
            }
            // Reached when nothing was thrown. ADD_FAILURE records the failure without throwing,
            // so the catch below doesn't run.
            ADD_FAILURE() << "read";
        } catch (const FrameCodingError& e) {
            EXPECT_EQ(e, FrameCodingError::unknownType(c.type));
            EXPECT_EQ(e.kind(), FrameCodingError::Kind::unknownType);
            // The message quotes the type as received, including the trailing space of "sleep ".
            EXPECT_EQ(e.errorDescription(),
                      std::string("This version doesn't understand \"") + c.type + "\" frames.");
            EXPECT_STREQ(e.what(), e.errorDescription().c_str());
        }
    }
    EXPECT_EQ(FrameCodingError::unknownType("x").errorDescription(),
              "This version doesn't understand \"x\" frames.");
    EXPECT_NE(FrameCodingError::unknownType("x"), FrameCodingError::unknownType("y"));
    // The kind takes part in equality, so an unknown type with an empty name is not the same error
    // as notText.
    EXPECT_NE(FrameCodingError::unknownType(""), FrameCodingError::notText());
    EXPECT_EQ(FrameCodingError::notText().errorDescription(), "The frame isn't UTF-8 text.");
}

// A frame may carry a person's words, so a read error says where reading stopped but not what
// stood there. Inputs holding "private words" check this in the loop below.
TEST(FrameCoderTest, MalformedFramesGiveReadErrorsThatNameNoContent) {
    struct Case {
        std::string text;
        std::string path;  // where the reader stopped
    };
    // Text that isn't valid JSON, or whose root isn't an object, gives an empty path; a missing or
    // wrong value gives its key path. 1e999 overflows a double and fails as JSON, so its path
    // isn't "eventId". C3 28 is a broken two-byte sequence and ED A0 80 an encoded surrogate, both
    // invalid UTF-8. The explicit length 16 keeps the NUL after the 15 characters of the pong;
    // without it the text would be valid.
    const Case cases[] = {
        {"{}", "type"},
        {"[]", ""},
        {"\"call\"", ""},
        {"", ""},
        {"{\"type\":", ""},
        {R"({"type":null})", "type"},
        {R"({"type":3})", "type"},
        {R"({"type":"call","id":"private words","connector":"notes","tool":"t"})",
         "deadlineMilliseconds"},
        {R"({"type":"call","id":"c","connector":"private words","tool":"t",)"
         R"("deadlineMilliseconds":1})",
         "connector"},
        {R"({"type":"call","id":"c","connector":"notes","tool":"t","deadlineMilliseconds":1,)"
         R"("agent":{"agentId":"a","name":["private words"]}})",
         "agent.name"},
        {R"({"type":"welcome","protocolVersion":1,"deviceId":"d","accountLabel":"a",)"
         R"("lastEventId":{"photos":["private words"]}})",
         "lastEventId.photos"},
        {R"({"type":"ack","connector":"photos","eventId":1e999})", ""},
        {R"({"type":"ack","connector":"photos","eventId":"private words)", ""},
        {"{\"type\":\"ack\",\"connector\":\"photos\",\"eventId\":\"\xC3\x28\"}", ""},
        {"{\"type\":\"ack\",\"connector\":\"photos\",\"eventId\":\"\xED\xA0\x80\"}", ""},
        {std::string(600, '[') + std::string(600, ']'), ""},
        {std::string("{\"type\":\"pong\"}\0", 16), ""},
        {R"({"type":"pong"} {"type":"pong"})", ""},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters so that the case with 1200 brackets doesn't flood a failure's
        // output.
        SCOPED_TRACE(c.text.substr(0, 80));
        try {
            (void)FrameCoder::workerFrame(c.text);
            ADD_FAILURE() << "read";
        } catch (const JsonReadError& e) {
            EXPECT_EQ(e.path(), c.path);
            // The error's text is checked as well as its path, since what() is the part likely to
            // end up in a log.
            EXPECT_EQ(std::string(e.what()).find("private"), std::string::npos) << e.what();
        }
    }
}

TEST(FrameCoderTest, SlashesStayUnescapedAndFramesRoundTrip) {
    const MacFrame result = MacFrame::result(sampleResult());
    const std::string text = FrameCoder::text(result);
    // The first check finds the slash as it was given; the second makes sure no escaped slash
    // appears anywhere in the text.
    EXPECT_NE(text.find("\"a/b\""), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_EQ(FrameCoder::macFrame(text), result);

    // Nested keys are sorted; the same frame always gives the same text.
    const WorkerFrame call = WorkerFrame::call(
        CallFrame{"c", ConnectorID::notes, "t",
                  JSONObject{{"z", JSONObject{{"b", 1}, {"a", 2}}}, {"y", 0}}, std::nullopt, 5});
    // Sorting reaches into nested objects: "z" was built before "y" and "b" before "a", and both
    // pairs come out in order. The missing agent is still written as null.
    EXPECT_EQ(FrameCoder::text(call),
              R"({"agent":null,"arguments":{"y":0,"z":{"a":2,"b":1}},"connector":"notes",)"
              R"("deadlineMilliseconds":5,"id":"c","tool":"t","type":"call"})");
    EXPECT_EQ(FrameCoder::workerFrame(FrameCoder::text(call)), call);
}

// Two kinds of write failure are kept apart: a number JSON can't express throws JsonWriteError,
// while bytes that aren't UTF-8 throw FrameCodingError with notText.
TEST(FrameCoderTest, WriteFailures) {
    // A number that isn't finite is the payload's write error.
    const MacFrame nan = MacFrame::result(ResultFrame{
        "c", CallOutcome::success(JSONObject{{"x", std::numeric_limits<double>::quiet_NaN()}})});
    EXPECT_THROW((void)FrameCoder::text(nan), JsonWriteError);
    const WorkerFrame inf = WorkerFrame::call(
        CallFrame{"c", ConnectorID::notes, "t", JSONObject{{"x", INFINITY}}, std::nullopt, 5});
    EXPECT_THROW((void)FrameCoder::text(inf), JsonWriteError);

    // Bytes that aren't UTF-8, in a text or a key, are notText.
    const std::string bad = "\xC3\x28";
    // The bad bytes sit in a nested value, a nested key, the event id and the hello's OS version,
    // so the check must cover keys and top-level fields as well as argument values.
    const MacFrame frames[] = {
        MacFrame::result(ResultFrame{"c", CallOutcome::success(JSONObject{{"x", bad}})}),
        MacFrame::result(ResultFrame{"c", CallOutcome::success(JSONObject{{bad, 1}})}),
        MacFrame::event(EventFrame{ConnectorID::notes, "n", bad, 1, {}}),
        MacFrame::hello(HelloFrame{1, "1", bad, {}, std::nullopt}),
    };
    for (const MacFrame& frame : frames) {
        try {
            (void)FrameCoder::text(frame);
            // Reached if the frame was written despite the bad bytes; a JsonWriteError is not
            // caught here and would fail the test too.
            ADD_FAILURE() << "written";
        } catch (const FrameCodingError& e) {
            EXPECT_EQ(e, FrameCodingError::notText());
        }
    }
    // Frames of the other direction go through the same UTF-8 check, here with the bad bytes in an
    // ack's event id.
    EXPECT_THROW((void)FrameCoder::text(WorkerFrame::ack(AckFrame{ConnectorID::notes, bad})),
                 FrameCodingError);
}

}  // namespace
}  // namespace orvell

/*
 * Checks how values are turned into payload text and read back, and what the receiving side does
 * when that fails. Encoding gives compact JSON with sorted keys and escaped slashes, and falls
 * back to an empty object when a value has no valid JSON form. Decoding either returns a value or
 * throws one kind of error, which decodeIfValid turns into an empty optional. The last test
 * follows those failures to the answers that receivers give.
 */
#include "kit/protocol/xpc/ConnectorPayload.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"
#include "kit/protocol/xpc/AppleAccountRequest.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"
#include "kit/protocol/xpc/SendApprovalRequest.hpp"
#include "kit/protocol/xpc/SharedFolderReply.hpp"

namespace orvell {
namespace {

using namespace std::string_literals;

// Members declared b before a.
struct Unsorted {
    std::string b;
    JSONObject a;
    // Lets the test compare the decoded value with the one that was encoded.
    bool operator==(const Unsorted&) const = default;
    // Lists b first, in declaration order. Since the expected text starts with "a", the sorting
    // must come from the encoder and not from this list.
    static constexpr auto jsonFields() {
        return std::tuple{field("b", &Unsorted::b), field("a", &Unsorted::a)};
    }
};

TEST(ConnectorPayloadTest, EncodesSortedCompactWithEscapedSlashes) {
    const Unsorted value{"x/y", JSONObject{{"d", 1}, {"c", JSONArray{"p/q", nullptr}}}};
    const std::string data = ConnectorPayload::encode(value);
    // Sorting and escaping reach into nested values as well: "c" comes before "d" although the
    // object was built the other way round, and "p/q" is escaped inside the array.
    EXPECT_EQ(data, R"({"a":{"c":["p\/q",null],"d":1},"b":"x\/y"})");
    EXPECT_EQ(ConnectorPayload::decode<Unsorted>(data), value);

    // The same slash in a device frame stays unescaped; both read back to the same text.
    const ResultFrame result{"c", CallOutcome::success(JSONObject{{"path", "a/b"}})};
    const std::string payload = ConnectorPayload::encode(result);
    const std::string frame = FrameCoder::text(MacFrame::result(result));
    EXPECT_EQ(payload, R"({"id":"c","ok":true,"value":{"path":"a\/b"}})");
    // The frame also carries a "type" key, which the payload lacks because the receiver already
    // knows which type it decodes.
    EXPECT_EQ(frame, R"({"id":"c","ok":true,"type":"result","value":{"path":"a/b"}})");
    EXPECT_EQ(ConnectorPayload::decode<ResultFrame>(payload), result);
    EXPECT_EQ(*FrameCoder::macFrame(frame).ifResult(), result);

    // A call crosses unchanged, "agent" null and "arguments" included.
    const CallFrame call{"c", ConnectorID::files, "list", {}, std::nullopt, 10};
    // The missing agent is written as an explicit null here, while an ExtensionResult leaves its
    // absent keys out, so this depends on the type.
    EXPECT_EQ(ConnectorPayload::encode(call),
              R"({"agent":null,"arguments":{},"connector":"files","deadlineMilliseconds":10,)"
              R"("id":"c","tool":"list"})");
}

TEST(ConnectorPayloadTest, ValuesThatCantBeWrittenBecomeAnEmptyObject) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // JSON has no form for NaN. The number sits inside an array inside an object, yet the whole
    // payload is replaced and not just that element.
    EXPECT_EQ(ConnectorPayload::encode(JSONValue(JSONObject{{"x", JSONArray{nan}}})), "{}");
    EXPECT_EQ(
        ConnectorPayload::encode(ResultFrame{
            "c", CallOutcome::success(JSONObject{{"x", std::numeric_limits<double>::infinity()}})}),
        "{}");
    // The byte 0xFF can't occur in UTF-8, so a text holding it can't be written either.
    EXPECT_EQ(ConnectorPayload::encode(EventFrame{ConnectorID::photos, "n", "\xFF", 1, {}}), "{}");
    EXPECT_EQ(ConnectorPayload::emptyObject, "{}");
}

TEST(ConnectorPayloadTest, DecodingFailsOnlyWithReadErrors) {
    // {} lacks the status's one required key; the reply's one key is optional.
    EXPECT_THROW(ConnectorPayload::decode<ConnectorLocalStatus>("{}"), JsonReadError);
    // An empty list gives the same value as a default-constructed status.
    EXPECT_EQ(ConnectorPayload::decode<ConnectorLocalStatus>(R"({"sendingPaused":[]})"),
              ConnectorLocalStatus{});
    // Because its key is optional, this type accepts the {} that a failed encoding leaves behind
    // and reads it as no account. Types with a required key reject it.
    EXPECT_EQ(ConnectorPayload::decode<AppleAccountReply>("{}").appleAccount, std::nullopt);

    // Covers broken syntax, wrong top-level types, missing keys, a lone UTF-8 lead byte and
    // numbers that don't fit: 1e999 exceeds a double and the run of twenty nines exceeds 64 bits.
    // The s suffix keeps the text after the embedded NUL, which would otherwise end the string.
    // The 100000 open brackets must end in a read error and not exhaust the stack.
    const std::string junk[] = {
        "",
        "{}",
        "null",
        "[{}]",
        "{\"sendingPaused\":[]}\0{"s,
        "{\"agentName\":\"\xC3\"}",
        "{\"timeoutMilliseconds\":1e999}",
        R"({"agentName":"a","chatName":"c","text":"t","timeoutMilliseconds":99999999999999999999})",
        R"({"agentName":"a","chatName":"c","text":"t","timeoutMilliseconds":-1.5})",
        std::string(100000, '['),
        R"({"connector":"messages","agents":[{"access":"READ","agentId":"a","name":"n"}]})",
    };
    for (const std::string& data : junk) {
        // Cuts the trace to 60 characters, which matters for the long row of brackets. Starting at
        // 0 is valid for the empty text too.
        SCOPED_TRACE(data.substr(0, 60));
        // Any other exception type fails the check, so callers need to catch only this one.
        EXPECT_THROW(ConnectorPayload::decode<SendApprovalRequest>(data), JsonReadError);
        EXPECT_THROW(ConnectorPayload::decode<CallFrame>(data), JsonReadError);
        EXPECT_THROW(ConnectorPayload::decode<ConnectorPoliciesFrame<JSONValue>>(data),
                     JsonReadError);
        EXPECT_EQ(ConnectorPayload::decodeIfValid<SendApprovalRequest>(data), std::nullopt);
        EXPECT_EQ(ConnectorPayload::decodeIfValid<EventFrame>(data), std::nullopt);
    }
}

TEST(ConnectorPayloadTest, FallbacksOfTheReceivingSide) {
    // A call that doesn't read is answered with id "unknown" and INVALID_ARGUMENT.
    EXPECT_EQ(ConnectorPayload::encode(ConnectorPayload::undecodableCallResult()),
              R"({"error":{"code":"INVALID_ARGUMENT","message":"The call didn't decode."},)"
              R"("id":"unknown","ok":false})");

    // An approval request without its time-out doesn't read, so it is refused at once.
    const auto request = ConnectorPayload::decodeIfValid<SendApprovalRequest>(
        R"({"agentName":"A","chatName":"C","text":"T"})");
    EXPECT_EQ(request, std::nullopt);
    // The same request with its time-out does read, which shows that the missing key alone caused
    // the refusal above.
    EXPECT_EQ(ConnectorPayload::decodeIfValid<SendApprovalRequest>(
                  R"({"agentName":"A","chatName":"C","text":"T","timeoutMilliseconds":20000})"),
              (SendApprovalRequest{"A", "C", "T", 20000}));

    // The Files agent answers a request that doesn't read with its current list.
    const SharedFolderInfo folder{
        "f1", "Documents", "Home", SharedFolderOrigin::documents, true, PermissionStatus::granted,
        false};
    // The error text and the current folders travel in the same reply, so the caller still gets a
    // usable list.
    EXPECT_EQ(ConnectorPayload::encode(SharedFolderReply::requestDidNotDecode({folder})),
              R"({"error":"The request didn't decode.","folders":[{"folderId":"f1",)"
              R"("location":"Home","missing":false,"name":"Documents","origin":"DOCUMENTS",)"
              R"("status":"GRANTED","wanted":true}]})");

    // A manifest payload that became {} doesn't read.
    EXPECT_EQ(ConnectorPayload::decodeIfValid<ConnectorManifest>(ConnectorPayload::emptyObject),
              std::nullopt);
}

}  // namespace
}  // namespace orvell

// The client hub: broadcasts to every application connection and approvals from the first.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "agents/common/ClientHub.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "tests/agents/AgentTesting.hpp"

namespace orvell {
namespace {

using testing::AgentClient;
using testing::awaitValue;
using testing::HoldingClient;
using testing::RecordingClient;

// Encodes one call to the text form that the remote's call method takes. The id and tool vary by
// test, and the deadline is the same 30000 milliseconds for each call.
std::string callData(const std::string& id, const std::string& tool, JSONObject arguments = {}) {
    CallFrame call;
    call.id = id;
    call.tool = tool;
    call.arguments = std::move(arguments);
    call.deadlineMilliseconds = 30000;
    return ConnectorPayload::encode(call);
}

// Blocks the test until the reply arrives, then decodes it. The reply block holds its own copy of
// the OneShot, and resolving that copy is what ends the wait here.
ResultFrame callAndWait(const AgentClient& client, std::string data) {
    OneShot<std::string> reply;
    client.remote()->call(std::move(data),
                          XPCReply<std::string>([reply](std::string r) { reply.resolve(r); }));
    return ConnectorPayload::decode<ResultFrame>(awaitValue(reply));
}

// Puts the time-out into the request unchanged, so tests can pass zero, a negative number or the
// largest 64-bit value.
JSONObject approvalRequest(std::int64_t timeoutMilliseconds) {
    return JSONObject{
        {"request", JSONValue(JSONObject{{"agentName", "A"},
                                         {"chatName", "C"},
                                         {"text", "hi"},
                                         {"timeoutMilliseconds", timeoutMilliseconds}})}};
}

// What the "approve" tool answered.
bool approved(const ResultFrame& result) {
    // A result without a value, or without the flag, fails the test but still returns false, so
    // neither null pointer is followed. A flag that isn't a boolean also counts as false.
    const JSONObject* value = result.outcome.ifSuccess();
    EXPECT_NE(value, nullptr);
    const JSONValue* flag = value ? value->find("approved") : nullptr;
    EXPECT_NE(flag, nullptr);
    return flag && flag->boolValue().value_or(false);
}

class ClientHubTest : public testing::AgentServiceTest {};

TEST_F(ClientHubTest, WithoutClientsBroadcastsAreDroppedAndApprovalIsRefusedAtOnce) {
    ClientHub hub;
    hub.connectorDidChange();
    hub.connectorDidEmitEvent(EventFrame{});
    hub.connectorDidSend(SentMessageRecord{});
    // With the longest possible time-out, a hub that waited for an answer would hang here.
    // Returning at all shows that having no client ends the request.
    SendApprovalRequest request{"A", "C", "hi", std::numeric_limits<std::int64_t>::max()};
    EXPECT_FALSE(hub.approve(request));
    hub.remove(nullptr);
    EXPECT_EQ(hub.count(), 0u);
}

TEST_F(ClientHubTest, EveryBroadcastReachesEveryClientAndAnApprovalOnlyTheFirst) {
    startAgent();
    // Connection order matters, because the first to connect is the one asked. The two clients are
    // built with opposite answers, so the yes expected below can only be the first one's.
    AgentClient& first = connect(std::make_shared<RecordingClient>(true));
    AgentClient& second = connect(std::make_shared<RecordingClient>(false));
    ASSERT_EQ(service->hub()->count(), 2u);

    const JSONObject sent{{"agentId", "a1"},   {"agentName", "A"}, {"chatId", "c1"},
                          {"chatName", "C"},   {"text", "hi"},     {"sentAtMilliseconds", 5},
                          {"outcome", "SENT"}, {"messageId", "m1"}};
    // The second client makes all the calls, so entries in the first one's log must come from
    // broadcasts. Waiting for each result before the next call fixes the order compared below.
    callAndWait(second, callData("1", "emit", {{"eventId", "e1"}}));
    callAndWait(second, callData("2", "change"));
    callAndWait(second, callData("3", "send", sent));
    EXPECT_TRUE(approved(callAndWait(second, callData("4", "approve", approvalRequest(20000)))));

    // A call's result may come before its broadcast has reached both clients, so the logs are
    // awaited too: three broadcasts for each client, plus the approval for the first.
    ASSERT_TRUE(first.log->waitFor(4));
    ASSERT_TRUE(second.log->waitFor(3));
    const std::vector<std::string> firstSaw = first.log->entries();
    const std::vector<std::string> secondSaw = second.log->entries();
    ASSERT_EQ(firstSaw.size(), 4u);
    ASSERT_EQ(secondSaw.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(firstSaw[i], secondSaw[i]);
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(firstSaw[0].rfind("event {", 0), 0u);
    EXPECT_EQ(firstSaw[1], "changed");
    EXPECT_EQ(firstSaw[2], "sent " + writeJson(JSONValue(sent), JsonStyle{.escapeSlashes = true}));
    EXPECT_EQ(
        firstSaw[3],
        R"(approval {"agentName":"A","chatName":"C","text":"hi","timeoutMilliseconds":20000})");
}

TEST_F(ClientHubTest, ApprovalIsRefusedWhenTheWaitEndsWithoutAYes) {
    startAgent();
    // The holding client connects first and is the one asked. The second would say yes, so a
    // refusal also shows that the hub doesn't turn to it when a wait runs out.
    auto holding = std::make_shared<HoldingClient>();
    AgentClient& asked = connect(holding);
    connect(std::make_shared<RecordingClient>(true));

    // 0 or less: no wait. A yes that comes after the time-out changes nothing.
    for (std::int64_t timeout : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1}}) {
        SCOPED_TRACE(timeout);
        EXPECT_FALSE(
            approved(callAndWait(asked, callData("a", "approve", approvalRequest(timeout)))));
        holding->answerAll(true);
    }

    // The asked client's connection breaks during a wait far longer than any guard.
    OneShot<std::string> result;
    asked.remote()->call(
        callData("b", "approve", approvalRequest(std::numeric_limits<std::int64_t>::max())),
        XPCReply<std::string>([result](std::string r) { result.resolve(r); }));
    // The fourth entry is this request, after one for each of the three time-outs. Waiting for it
    // makes sure that the connection breaks during the wait and not before it.
    ASSERT_TRUE(holding->log.waitFor(4));
    asked.connection->invalidate();
    // The hub drops the client some time after the invalidation, so the count is polled. The one
    // left is the recording client from the start of the test.
    ASSERT_TRUE(testing::eventually([&] { return service->hub()->count() == 1; }));
    // The call itself went down with the connection; the next client is asked in its place.
    AgentClient& other = connect(std::make_shared<RecordingClient>(true));
    // This call also shows that the endless wait is over, since an answer has to get through after
    // it.
    EXPECT_TRUE(approved(callAndWait(other, callData("c", "approve", approvalRequest(600000)))));
}

TEST_F(ClientHubTest, AClientThatGoesAwayLeavesTheHub) {
    startAgent();
    AgentClient& first = connect();
    connect();
    ASSERT_EQ(service->hub()->count(), 2u);
    first.connection->invalidate();
    EXPECT_TRUE(testing::eventually([&] { return service->hub()->count() == 1; }));
}

}  // namespace
}  // namespace orvell

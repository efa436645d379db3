// The endpoint an agent exports, reached over the IPC layer from clients in this process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "agents/common/ConnectorEndpoint.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "tests/agents/AgentTesting.hpp"

namespace orvell {
namespace {

using testing::AgentClient;
using testing::awaitValue;
using testing::kGuard;

// The call names an agent as well, which the calls in the hub's tests leave out.
std::string callData(const std::string& id, const std::string& tool, JSONObject arguments = {}) {
    CallFrame call;
    call.id = id;
    call.tool = tool;
    call.arguments = std::move(arguments);
    call.agent = CallAgent{"agent-1", "Agent One"};
    call.deadlineMilliseconds = 30000;
    return ConnectorPayload::encode(call);
}

// Sends a call and waits for its result frame.
ResultFrame callAndWait(const AgentClient& client, std::string data) {
    OneShot<std::string> reply;
    client.remote()->call(std::move(data),
                          XPCReply<std::string>([reply](std::string r) { reply.resolve(r); }));
    return ConnectorPayload::decode<ResultFrame>(awaitValue(reply));
}

// Returns a copy, so the value outlives a temporary result frame such as the one in ruleAgents. A
// missing key fails the test and gives JSON null, which lets the caller go on without a pointer
// check.
JSONValue valueOf(const ResultFrame& result, std::string_view key) {
    const JSONObject* value = result.outcome.ifSuccess();
    if (!value || !value->find(key)) {
        ADD_FAILURE() << "no " << key << " in the result";
        return nullptr;
    }
    return *value->find(key);
}

// Reads the rules in force back through the "rules" tool, as a list of agent ids. An entry that
// isn't a string becomes "?" and so still shows in a comparison. An empty list passes only if the
// "agents" key is there, because valueOf fails the test without it.
std::vector<std::string> ruleAgents(const AgentClient& client) {
    std::vector<std::string> agents;
    const JSONValue list = valueOf(callAndWait(client, callData("r", "rules")), "agents");
    if (const JSONArray* array = list.ifArray()) {
        for (const JSONValue& agent : *array) {
            agents.push_back(agent.stringValue().value_or("?"));
        }
    }
    return agents;
}

// The reply carries no value, so the boolean only marks that it came. It comes for a frame that is
// turned down too, so callers must read the rules back to learn what happened.
void setPoliciesAndWait(const AgentClient& client, std::string data) {
    OneShot<bool> replied;
    client.remote()->setPolicies(std::move(data), XPCReply<>([replied] { replied.resolve(true); }));
    EXPECT_TRUE(awaitValue(replied));
}

// Without an id the replay starts at the oldest held event; with one it starts after that event.
// The reply doesn't show that the events have reached the clients, so callers wait on the logs as
// well.
void replayAndWait(const AgentClient& client, std::optional<std::string> after) {
    OneShot<bool> replied;
    client.remote()->replayEventsAfterEventId(std::move(after),
                                              XPCReply<>([replied] { replied.resolve(true); }));
    EXPECT_TRUE(awaitValue(replied));
}

class ConnectorEndpointTest : public testing::AgentServiceTest {};

TEST_F(ConnectorEndpointTest, EveryMethodRepliesOnceWithItsAnswer) {
    startAgent();
    AgentClient& client = connect();

    // Each row sends one message and answers what its reply carried.
    struct Row {
        const char* name;
        std::function<void(OVConnectorXPCProtocol&, OneShot<std::string>)> send;
        std::string expected;
    };
    // The two helpers let one table cover both kinds of reply. A reply with text resolves to that
    // text, and one without a value resolves to a fixed marker, so each row is checked by
    // comparing strings.
    auto data = [](OneShot<std::string> answer) {
        return XPCReply<std::string>([answer](std::string r) { answer.resolve(r); });
    };
    auto empty = [](OneShot<std::string> answer) {
        return XPCReply<>([answer] { answer.resolve("(no value)"); });
    };
    // The rows run from top to bottom against the same agent and connection. The last permission
    // row uses a kind the agent doesn't know, and it must still get an answer instead of an error.
    const std::vector<Row> rows = {
        {"manifest", [&](auto& r, auto a) { r.manifestWithReply(data(a)); },
         ConnectorPayload::encode(
             testing::ScriptedConnector::defaultManifest(ConnectorID::messages))},
        {"policies",
         [&](auto& r, auto a) {
             r.setPolicies(R"({"connector":"messages","agents":[]})", empty(a));
         },
         "(no value)"},
        {"call",
         [&](auto& r, auto a) {
             r.call(callData("c1", "echo", {{"x", 1}}), data(a));
         },
         R"({"id":"c1","ok":true,"value":{"x":1}})"},
        {"diagnostics", [&](auto& r, auto a) { r.diagnosticsWithReply(data(a)); },
         R"([{"id":"test-agent","passed":true,"title":"Test agent"}])"},
        {"replay", [&](auto& r, auto a) { r.replayEventsAfterEventId(std::nullopt, empty(a)); },
         "(no value)"},
        {"status", [&](auto& r, auto a) { r.localStatusWithReply(data(a)); },
         R"({"sendingPaused":[]})"},
        {"resume", [&](auto& r, auto a) { r.resumeSendingWithAgentId("agent-1", empty(a)); },
         "(no value)"},
        {"permission", [&](auto& r, auto a) { r.requestPermission("CONTACTS", data(a)); },
         "GRANTED"},
        {"permission of no kind", [&](auto& r, auto a) { r.requestPermission("CAMERA", data(a)); },
         "UNKNOWN"},
        {"settings", [&](auto& r, auto a) { r.localSettings("{\"x\":1}", data(a)); }, "{}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OneShot<std::string> answer;
        std::atomic<int> errors{0};
        // Each row gets its own remote with an error handler that counts. The right answer
        // together with a reported error would still fail the row.
        auto remote = client.remote([&errors](const IPCError&) { ++errors; });
        row.send(*remote, answer);
        EXPECT_EQ(awaitValue(answer), row.expected);
        EXPECT_EQ(errors.load(), 0);
    }
    // No row may leave a trace in the connection's own handlers either.
    EXPECT_TRUE(client.handlers.log.entries().empty());
}

TEST_F(ConnectorEndpointTest,
       ACallThatDoesNotDecodeGetsTheUnknownResultAndNeverReachesTheConnector) {
    startAgent();
    AgentClient& client = connect();
    // Has an id, a connector and a tool but no deadline, so a single missing field is enough to
    // turn the call down.
    JSONObject withoutDeadline{{"id", "c1"}, {"connector", "messages"}, {"tool", "echo"}};
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "call me"},
        {"empty object", "{}"},
        {"no deadline", writeJson(JSONValue(withoutDeadline))},
        {"not a text", std::string("\xff\xfe{\"id\":", 7)},
        {"a list", "[1,2]"},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        // The whole text is compared, so the answer is the same fixed one in each case, even where
        // the data held a readable id such as "c1".
        EXPECT_EQ(callAndWait(client, data), ConnectorPayload::undecodableCallResult());
    }
    EXPECT_EQ(connector->callCount(), 0u);
    // "answered" and "refused" are the words logged for calls that reached a tool. Neither may
    // appear for a call that was never decoded.
    for (const std::string& line : logs.messages()) {
        EXPECT_EQ(line.find("answered"), std::string::npos) << line;
        EXPECT_EQ(line.find("refused"), std::string::npos) << line;
    }
}

TEST_F(ConnectorEndpointTest, CallsAreLoggedByToolAndCodeUnderTheAgentsIdentifier) {
    startAgent();
    AgentClient& client = connect();
    // This text and the failure message in the next call are markers. Both are searched for in the
    // logs at the end of the test.
    callAndWait(client, callData("c1", "echo", {{"text", "a private text"}}));
    const ResultFrame failed = callAndWait(
        client, callData("c2", "fail", {{"code", "RATE_LIMITED"}, {"message", "Slow down."}}));
    ASSERT_NE(failed.outcome.ifFailure(), nullptr);
    // The caller gets the connector's code and message in full, while the log below may hold only
    // the code.
    EXPECT_EQ(*failed.outcome.ifFailure(),
              (ConnectorFailure{ConnectorErrorCode::rateLimited, "Slow down."}));

    // Picks out the entries that name one of the two tools, because the sink may hold other
    // entries as well. Exactly one entry for each call must remain.
    std::vector<LogEntry> calls;
    for (const LogEntry& entry : logs.sink().entries()) {
        if (entry.message.find("echo") != std::string::npos ||
            entry.message.find("fail") != std::string::npos) {
            calls.push_back(entry);
        }
    }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, "echo answered");
    EXPECT_EQ(calls[1].message, "fail refused: RATE_LIMITED");
    for (const LogEntry& entry : calls) {
        EXPECT_EQ(entry.bundleIdentifier, "com.quillon.Orvell.Mac.Messages");
        EXPECT_EQ(entry.category, "xpc");
        EXPECT_EQ(entry.level, LogLevel::info);
    }
    // Goes through all messages, not just the two picked out above, so private text can't slip
    // into some other entry.
    for (const std::string& line : logs.messages()) {
        EXPECT_EQ(line.find("a private text"), std::string::npos) << line;
        EXPECT_EQ(line.find("Slow down."), std::string::npos) << line;
    }
}

TEST_F(ConnectorEndpointTest, APoliciesFrameThatDoesNotReadDropsTheRulesInForce) {
    startAgent();
    AgentClient& client = connect();
    // The second agent's rules are null, and it still counts as having a policy: both ids are
    // expected when the rules are read back.
    const std::string valid = R"({"connector":"messages","agents":[)"
                              R"({"agentId":"a1","name":"One","access":"READ","rules":{"x":1}},)"
                              R"({"agentId":"a2","name":"Two","access":"WRITE","rules":null}]})";
    // In the first case only a2 is bad, yet a1 must lose its rules too, because a frame is taken
    // whole or not at all. The second case is well formed but meant for another connector.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"an app whose policy doesn't read",
         R"({"connector":"messages","agents":[)"
         R"({"agentId":"a1","name":"One","access":"READ","rules":{}},)"
         R"({"agentId":"a2","name":"Two","access":"SOMETIMES","rules":{}}]})"},
        {"another connector", R"({"connector":"photos","agents":[)"
                              R"({"agentId":"a1","name":"One","access":"READ","rules":{}}]})"},
        {"not JSON", "policies"},
        {"no agents", R"({"connector":"messages"})"},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        // Each case starts from rules known to be in force. Without this step, the empty list
        // after the bad frame could be left over from the case before.
        setPoliciesAndWait(client, valid);
        EXPECT_EQ(ruleAgents(client), (std::vector<std::string>{"a1", "a2"}));
        // Clears what the setup logged, so the single error counted below belongs to the bad
        // frame.
        logs.sink().clear();

        setPoliciesAndWait(client, data);
        // The earlier rules must not stay in force when their replacement can't be read.
        EXPECT_TRUE(ruleAgents(client).empty());
        std::vector<LogEntry> errors;
        for (const LogEntry& entry : logs.sink().entries()) {
            if (entry.level == LogLevel::error) {
                errors.push_back(entry);
            }
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "A policies frame didn't decode; dropped the rules in force");
        EXPECT_EQ(errors[0].category, "xpc");
    }
}

TEST_F(ConnectorEndpointTest, ReplayReEmitsHeldEventsToEveryClientAndAcknowledgedOnesAreDropped) {
    startAgent();
    AgentClient& first = connect();
    AgentClient& second = connect();
    for (const char* id : {"e1", "e2", "e3"}) {
        // The same text serves as call id and event id. Each call is answered before the next is
        // sent, so the events are emitted in the order e1, e2, e3.
        callAndWait(first, callData(id, "emit", {{"eventId", id}}));
    }
    ASSERT_TRUE(first.log->waitFor(3));
    ASSERT_TRUE(second.log->waitFor(3));
    // One-way, never answered; the replay behind it on the same queue sees it done.
    first.remote()->acknowledgeEvent("e2");
    // Acknowledging an id that isn't held must leave the held events alone. The replays below
    // still find e1 and e3.
    first.remote()->acknowledgeEvent("no-such-event");

    // Log entries have the form "event {...}", so dropping six characters leaves the JSON. An
    // entry that doesn't decode is kept whole, which makes it visible when the comparison fails.
    auto eventIds = [](const AgentClient& client) {
        std::vector<std::string> ids;
        for (const std::string& entry : client.log->entries()) {
            const auto event = ConnectorPayload::decodeIfValid<EventFrame>(entry.substr(6));
            ids.push_back(event ? event->eventId : entry);
        }
        return ids;
    };
    // With e2 acknowledged, e1 and e3 are held, so a replay after e1 sends only e3. That is the
    // fourth entry in each log, and waiting for it keeps the two replays apart.
    replayAndWait(first, "e1");
    ASSERT_TRUE(first.log->waitFor(4));
    ASSERT_TRUE(second.log->waitFor(4));
    EXPECT_TRUE(logs.contains("Replayed 1 events"));
    // Without an id, both e1 and e3 are sent again, which brings each log from four entries to
    // six. The second client asks this time, and the first still gets the events.
    replayAndWait(second, std::nullopt);
    ASSERT_TRUE(first.log->waitFor(6));
    ASSERT_TRUE(second.log->waitFor(6));
    EXPECT_TRUE(logs.contains("Replayed 2 events"));
    for (const AgentClient* client : {&first, &second}) {
        EXPECT_EQ(eventIds(*client),
                  (std::vector<std::string>{"e1", "e2", "e3", "e3", "e1", "e3"}));
    }
}

TEST_F(ConnectorEndpointTest, AgentsThatDoNotReplyFromTheQueueAnswerAtOnce) {
    for (const ConnectorDescriptor& descriptor :
         {ConnectorDescriptor::notes(), ConnectorDescriptor::files()}) {
        SCOPED_TRACE(descriptor.displayName);
        startAgent(descriptor);
        AgentClient& client = connect();
        // Gives the agent an event that a replay could send, so the single log entry checked at
        // the end means that the replay sent nothing.
        callAndWait(client, callData("e", "emit", {{"eventId", "e1"}}));
        ASSERT_TRUE(client.log->waitFor(1));

        // With the agent's queue held, replay, resume and settings still answer.
        std::promise<void> release;
        OneShot<bool> holding;
        // Blocks the agent's queue until the promise is set. The block uses the promise by
        // reference, so it must have finished before this round of the loop ends.
        agentQueue->post([&release, holding] {
            holding.resolve(true);
            release.get_future().wait();
        });
        // Only once the block is running is the queue known to be held. Replies that arrive after
        // this point can't have waited their turn on it.
        ASSERT_TRUE(awaitValue(holding));
        replayAndWait(client, std::nullopt);
        OneShot<bool> resumed;
        client.remote()->resumeSendingWithAgentId("a",
                                                  XPCReply<>([resumed] { resumed.resolve(true); }));
        EXPECT_TRUE(awaitValue(resumed));
        // Held behind the queue: a manifest request.
        OneShot<bool> manifest;
        client.remote()->manifestWithReply(
            XPCReply<std::string>([manifest](std::string) { manifest.resolve(true); }));
        // Shows that the queue really is blocked: a request that needs it has no answer yet,
        // although the replay and the resume have theirs.
        EXPECT_FALSE(manifest.isResolved());
        release.set_value();
        // The manifest request runs behind the block, so its answer also means that the block is
        // done with the promise.
        EXPECT_TRUE(awaitValue(manifest));

        EXPECT_EQ(client.log->entries().size(), 1u);  // nothing replayed
        EXPECT_FALSE(logs.contains("Replayed 0 events"));
        EXPECT_FALSE(logs.contains("Replayed 1 events"));
        // Ends this connector's service before the next round starts another.
        service.reset();
    }
}

TEST_F(ConnectorEndpointTest, APermissionAnswerIsFollowedByAChangeNoticeToEveryClient) {
    startAgent();
    AgentClient& first = connect();
    AgentClient& second = connect();
    // Neither kind yields a real status here, and the first isn't a kind at all. Both must still
    // be followed by a change notice.
    for (const char* kind : {"NOT_A_KIND", "PHOTOS"}) {
        OneShot<std::string> status;
        first.remote()->requestPermission(
            kind, XPCReply<std::string>([status](std::string s) { status.resolve(s); }));
        EXPECT_EQ(awaitValue(status), "UNKNOWN");
    }
    // The notice comes after the answer, so having the answer isn't enough. Two requests make two
    // notices for each client, including the one that asked for nothing.
    ASSERT_TRUE(first.log->waitFor(2));
    ASSERT_TRUE(second.log->waitFor(2));
    EXPECT_EQ(first.log->entries(), (std::vector<std::string>{"changed", "changed"}));
    EXPECT_EQ(second.log->entries(), (std::vector<std::string>{"changed", "changed"}));
}

TEST_F(ConnectorEndpointTest, CallsFromTwoConnectionsRunOneAtATimeInArrivalOrder) {
    startAgent();
    AgentClient& first = connect();
    AgentClient& second = connect();
    OneShot<bool> waited, echoed;
    first.remote()->call(callData("w", "wait", {{"milliseconds", 300}}),
                         XPCReply<std::string>([waited](std::string) { waited.resolve(true); }));
    // Waits until the first call is running before the second is sent. The calls use different
    // connections, so without this step their order of arrival would be open.
    ASSERT_TRUE(holds.waitFor(1));
    EXPECT_EQ(holds.entries(), std::vector<std::string>{"wait w"});
    second.remote()->call(callData("e", "echo"),
                          XPCReply<std::string>([echoed](std::string) { echoed.resolve(true); }));
    // Both replies must be in before the log is read, or an entry could be missing. If the calls
    // ran side by side, the echo would finish within the 300 milliseconds and be logged first.
    EXPECT_TRUE(awaitValue(waited));
    EXPECT_TRUE(awaitValue(echoed));
    // The agent logs each call as it finishes it, on its queue.
    std::vector<std::string> finished;
    for (const std::string& line : logs.messages()) {
        if (line.find("answered") != std::string::npos) {
            finished.push_back(line);
        }
    }
    EXPECT_EQ(finished, (std::vector<std::string>{"wait answered", "echo answered"}));
}

TEST_F(ConnectorEndpointTest, ALaterCallDoesNotHoldTheQueue) {
    startAgent();
    AgentClient& client = connect();
    OneShot<std::string> later;
    client.remote()->call(callData("l", "later", {{"milliseconds", 10000}}),
                          XPCReply<std::string>([later](std::string r) { later.resolve(r); }));
    // The echo is sent while the first call still has ten seconds to go. If that call held the
    // queue, the echo could be answered only after it.
    const ResultFrame echoed = callAndWait(client, callData("e", "echo"));
    EXPECT_EQ(echoed.id, "e");
    // The first call is still open when the echo's answer is in, so the echo overtook it.
    EXPECT_FALSE(later.isResolved());
    // The first call had reached the connector, so it is unanswered because it is pending and not
    // because it never started.
    EXPECT_EQ(holds.entries(), std::vector<std::string>{"later l"});
}

}  // namespace
}  // namespace orvell

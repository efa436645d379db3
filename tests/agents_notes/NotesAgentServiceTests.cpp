// The Notes agent's service in the test process, over the IPC layer, with application clients
// that connect to it (the test program is both ends of the peer check).

#include <gtest/gtest.h>

#include <thread>

#include "agents/notes/NotesAgentConnector.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "tests/agents/AgentTesting.hpp"

namespace orvell::notes {
namespace {

using namespace orvell::testing;

// The agent matches the one in the policies that the tests set. The deadline of 30000
// milliseconds, thirty seconds, leaves time for a call that a test holds on purpose.
std::string callData(const std::string& id, const std::string& tool) {
    CallFrame call;
    call.id = id;
    call.connector = ConnectorID::notes;
    call.tool = tool;
    call.agent = CallAgent{"app.one", "One"};
    call.deadlineMilliseconds = 30000;
    return ConnectorPayload::encode(call);
}

// The service's loop runs on a thread of its own while the test body runs on the main one, so
// replies are awaited and log entries are polled for, not read at once.
class NotesAgentServiceTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration. The thread comes after the loop, so the
    // loop exists when the thread enters run().
    NotesAgentServiceTest() : loopThread_([this] { loop.run(); }) {
        AgentServiceOptions options;
        options.ipc = IPCOptions{temp / "sockets", agentTestVerifier()};
        // The factory keeps a second reference to the connector, which lets tests set policies and
        // hold the app from inside while clients talk to it over IPC.
        service = std::make_unique<AgentService<NotesRules>>(
            ConnectorDescriptor::notes(), loop,
            [this](const AgentParts&) -> std::shared_ptr<HostedConnector<NotesRules>> {
                hosted = NotesAgentConnector::make(
                    {temp / "notes.sqlite", temp / "state.json", temp / "permissions.json"});
                return hosted;
            },
            options);
        service->start();
    }
    // Clients go first, then the service, both while the loop is still running. The stop is posted
    // so that it runs on the loop, and the join must follow because destroying a thread that is
    // still joinable ends the process.
    ~NotesAgentServiceTest() override {
        if (hosted) {
            hosted->app().release();  // a test that failed while a call was held
        }
        clients_.clear();
        service.reset();
        loop.post([this] { loop.stop(); });
        loopThread_.join();
    }

    // The returned reference stays valid when more clients connect: the vector holds unique
    // pointers, so growing it moves the pointers and not the clients.
    AgentClient& connect() {
        auto endpoint = std::make_shared<RecordingClient>();
        auto client = std::make_unique<AgentClient>();
        client->endpoint = endpoint;
        // This points into the endpoint, which the client's own shared pointer keeps alive after
        // the local one is moved away below.
        client->log = &endpoint->log;
        const ConnectorDescriptor& descriptor = ConnectorDescriptor::notes();
        client->connection = IPCConnection::toService(
            descriptor.machServiceName,
            CodeSigningRequirement::peerRequirement(descriptor.bundleIdentifier), appQueue,
            IPCOptions{temp / "sockets", agentTestVerifier()});
        // The interface, the exported object and the handlers are all in place before resume, so
        // no message can arrive at a half-configured connection.
        client->connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        client->connection->setExportedObject(
            std::make_shared<ConnectorClientXPCExport>(std::move(endpoint)));
        client->handlers.install(*client->connection);
        client->connection->resume();
        clients_.push_back(std::move(client));
        // One full round trip proves that the service has taken the connection. Without it, a test
        // could cause a change before the second client is there to be told.
        OneShot<bool> ready;
        clients_.back()->remote()->localStatusWithReply(
            XPCReply<std::string>([ready](std::string) { ready.resolve(true); }));
        EXPECT_TRUE(awaitValue(ready));
        return *clients_.back();
    }

    // The kind goes over as plain text, so tests can also send spellings that name no permission.
    std::string permission(AgentClient& client, const char* kind) {
        OneShot<std::string> status;
        client.remote()->requestPermission(
            kind, XPCReply<std::string>([status](std::string s) { status.resolve(s); }));
        return awaitValue(status);
    }
    ConnectorState state(AgentClient& client) {
        OneShot<std::string> data;
        client.remote()->manifestWithReply(
            XPCReply<std::string>([data](std::string d) { data.resolve(d); }));
        return ConnectorPayload::decode<ConnectorManifest>(awaitValue(data)).state;
    }

    TemporaryFolder temp;
    ScopedLogCapture logs;
    AsioLoop loop;
    SerialQueue appQueue{"app"};
    std::shared_ptr<NotesAgentConnector> hosted;
    std::unique_ptr<AgentService<NotesRules>> service;

private:
    std::thread loopThread_;
    std::vector<std::unique_ptr<AgentClient>> clients_;
};

TEST_F(NotesAgentServiceTest, AsksForAutomationAndTellsEveryClient) {
    AgentClient& first = connect();
    AgentClient& second = connect();
    EXPECT_EQ(state(first), ConnectorState::needsPermission);
    EXPECT_EQ(permission(first, "PHOTOS"), "UNKNOWN");
    // Kinds are matched by exact case: the lowercase word is unknown, and only the uppercase one
    // is granted.
    EXPECT_EQ(permission(first, "automation"), "UNKNOWN");
    EXPECT_EQ(permission(first, "AUTOMATION"), "GRANTED");
    // Three requests give three notices, including the two answered with UNKNOWN. Notices reach
    // both clients on other threads, hence the wait before the entries are compared.
    ASSERT_TRUE(first.log->waitFor(3));
    ASSERT_TRUE(second.log->waitFor(3));
    EXPECT_EQ(second.log->entries(), (std::vector<std::string>{"changed", "changed", "changed"}));
    EXPECT_EQ(state(second), ConnectorState::ready);
}

TEST_F(NotesAgentServiceTest, AnswersReplayAndSettingsWhileACallWaits) {
    AgentClient& client = connect();
    EXPECT_EQ(permission(client, "AUTOMATION"), "GRANTED");
    NotesRules every;
    every.folders.mode = NotesFoldersMode::all;
    hosted->setPolicies(ConnectorPoliciesFrame<NotesRules>{
        ConnectorID::notes, {AgentPolicy<NotesRules>{"app.one", "One", AccessLevel::read, every}}});
    // From here on a script run stays pending until release, which keeps the call below unanswered
    // while other requests are sent.
    hosted->app().hold();
    OneShot<std::string> answered;
    client.remote()->call(
        callData("c", "list_notes"),
        XPCReply<std::string>([answered](std::string d) { answered.resolve(d); }));
    // Waiting for one held run makes sure the call has reached the app; otherwise the replays
    // could be answered before it had started.
    ASSERT_TRUE(eventually([&] { return hosted->app().heldRuns() == 1; }));
    // Replay is asked for once from the start, with no identifier, and once after a given event.
    // Both must be answered, though there is nothing to send.
    for (const std::optional<std::string>& after :
         {std::optional<std::string>(), std::optional<std::string>("e1")}) {
        OneShot<bool> replayed;
        client.remote()->replayEventsAfterEventId(
            after, XPCReply<>([replayed] { replayed.resolve(true); }));
        EXPECT_TRUE(awaitValue(replayed));
    }
    OneShot<std::string> settings;
    // The first byte is not valid UTF-8 and the rest is not JSON, yet the reply must still be an
    // empty object.
    client.remote()->localSettings(
        "\xFF not json", XPCReply<std::string>([settings](std::string s) { settings.resolve(s); }));
    EXPECT_EQ(awaitValue(settings), "{}");
    // The release has to come before the wait for the answer, or the held call would not finish.
    hosted->app().release();
    const ResultFrame result = ConnectorPayload::decode<ResultFrame>(awaitValue(answered));
    EXPECT_TRUE(result.outcome.ifSuccess());
    for (const std::string& entry : client.log->entries()) {
        // A search limited to position 0 tests for a prefix, so this fails only on entries that
        // begin with "event".
        EXPECT_EQ(entry.rfind("event", 0), std::string::npos) << entry;
    }
}

TEST_F(NotesAgentServiceTest, LogsARefusedCallByToolAndCode) {
    AgentClient& client = connect();
    // The app does have a policy with read access, so the refusal below comes from the denied
    // automation and not from missing rules.
    hosted->setPolicies(ConnectorPoliciesFrame<NotesRules>{
        ConnectorID::notes,
        {AgentPolicy<NotesRules>{"app.one", "One", AccessLevel::read, NotesRules{}}}});
    hosted->app().setAutomation(PermissionStatus::denied);
    OneShot<std::string> answered;
    client.remote()->call(
        callData("c", "list_notes"),
        XPCReply<std::string>([answered](std::string d) { answered.resolve(d); }));
    const ResultFrame result = ConnectorPayload::decode<ResultFrame>(awaitValue(answered));
    ASSERT_TRUE(result.outcome.ifFailure());
    EXPECT_EQ(result.outcome.ifFailure()->code, ConnectorErrorCode::needsPermission);
    // The log line may be written after the client has its answer, so it is polled for.
    EXPECT_TRUE(eventually([&] { return logs.contains("list_notes refused: NEEDS_PERMISSION"); }));
}

}  // namespace
}  // namespace orvell::notes

/*
 * Drives IPCConnection and IPCListener over real sockets, from the first connect through calls,
 * refusals and interruptions to teardown. Most tests use a fixture that plays both agent and
 * application, each with its own serial queue; a typed proxy sends a call, the export on the other
 * side hands it to a recording endpoint, and the reply or an IPCError resolves a OneShot.
 * Interfaces, exported objects and handlers are set before resume. Two outcomes are kept apart
 * throughout: an invalidated connection is finished, while an interrupted one connects again on
 * its next call. The final test repeats the exchange with both ends on AsioLoops.
 */
#include "platform/ipc/IPCConnection.hpp"
#include "tests/support/PlainConnectorEndpoint.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/protocol/xpc/BrowserBridgeXPCInterface.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/BrowserBridgeXPCProxy.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCFrame.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/ipc/IPCSocketFolder.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "tests/platform/ipc/IPCTesting.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::awaitValue;
using testing::ForkedListener;
using testing::HandlerLog;
using testing::HookedVerifier;
using testing::RecordingAgent;
using testing::RecordingClient;

constexpr const char* kService = "test.agent";

// A listener playing an agent and a client playing the application, both in this process (the
// peer check then finds this very program at both ends).
class IPCConnectionTest : public ::testing::Test {
protected:
    // The delegate and handlers use the fixture: stop the listener, then let whatever already
    // runs on the queues finish before the fixture goes.
    void TearDown() override {
        // Destroying the listener first stops new delegate calls; syncing the queues before that
        // would leave room for more to be queued.
        listener.reset();
        agentQueue.sync([] {});
        appQueue.sync([] {});
    }

    IPCOptions options(const char* folder = "sockets") const {
        return IPCOptions{temp / folder, testing::testVerifier()};
    }

    // Listens for "test.host" peers, exporting `agent` and keeping each connection.
    void listen(const std::string& requirement = "test.host") {
        listener = std::make_unique<IPCListener>(
            kService, CodeSigningRequirement::peerRequirement(requirement), agentQueue, options());
        // The delegate sets up both directions before it returns true: the agent that the peer may
        // call, and the client interface through which the agent can call back.
        listener->setDelegate([this](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
            connection->setRemoteObjectInterface(ConnectorXPCInterface::client());
            serverHandlers.install(*connection);
            // The delegate adds to the list while the test thread may be looking at it.
            std::lock_guard lock(acceptedMutex);
            accepted.push_back(connection);
            return true;
        });
        listener->resume();
    }

    std::shared_ptr<IPCConnection> connect(const std::string& requirement = "test.host",
                                           std::shared_ptr<RecordingClient> endpoint = nullptr) {
        auto connection = IPCConnection::toService(
            kService, CodeSigningRequirement::peerRequirement(requirement), appQueue, options());
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        // The application exports an object too, so that the agent can call it over the same
        // connection.
        connection->setExportedObject(
            std::make_shared<ConnectorClientXPCExport>(endpoint ? endpoint : client));
        // Installed before resume, because a connection to a missing service can fail at once and
        // that event must be recorded.
        clientHandlers.install(*connection);
        connection->resume();
        return connection;
    }

    // A proxy whose failures land in `failures`.
    std::shared_ptr<OVConnectorXPCProtocol> proxy(const std::shared_ptr<IPCConnection>& c) {
        return ConnectorXPCProxy::make(
            c, [failures = failures](const IPCError& error) { failures.resolve(error); });
    }

    // Only a reply resolves this wait. A call expected to fail is made directly on the proxy, with
    // the error read from its handler.
    std::string call(OVConnectorXPCProtocol& remote, std::string data) {
        OneShot<std::string> reply;
        remote.call(std::move(data),
                    XPCReply<std::string>([reply](std::string r) { reply.resolve(std::move(r)); }));
        return awaitValue(reply);
    }

    std::shared_ptr<IPCConnection> acceptedConnection(std::size_t index) {
        std::lock_guard lock(acceptedMutex);
        // Null both for an index not accepted yet and for a connection that has since gone.
        return index < accepted.size() ? accepted[index].lock() : nullptr;
    }

    testing::TemporaryFolder temp;
    // Each side has its own queue, so a test can drain one without waiting for the other.
    SerialQueue agentQueue{"agent"};
    SerialQueue appQueue{"app"};
    std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    HandlerLog serverHandlers;
    HandlerLog clientHandlers;
    OneShot<IPCError> failures;
    std::mutex acceptedMutex;
    // The listener holds the connections it accepted; the test only looks at them.
    std::vector<std::weak_ptr<IPCConnection>> accepted;
    std::unique_ptr<IPCListener> listener;
};

TEST_F(IPCConnectionTest, EveryConnectorMethodCrossesWithItsArgumentsAndReply) {
    listen();
    auto connection = connect();
    auto remote = proxy(connection);
    ASSERT_NE(remote, nullptr);

    // Each call has its own one-shot, so all can be sent before the first reply is awaited, and a
    // reply that went to the wrong call would show.
    OneShot<std::string> manifest, diagnostics, status, permission, settings;
    OneShot<bool> policies, replayWithId, replayWithout, resumed;
    remote->manifestWithReply(XPCReply<std::string>([=](std::string d) { manifest.resolve(d); }));
    remote->setPolicies("{\"a\":\"b/c\"}", XPCReply<>([=] { policies.resolve(true); }));
    remote->diagnosticsWithReply(
        XPCReply<std::string>([=](std::string d) { diagnostics.resolve(d); }));
    remote->replayEventsAfterEventId("e7", XPCReply<>([=] { replayWithId.resolve(true); }));
    remote->replayEventsAfterEventId(std::nullopt,
                                     XPCReply<>([=] { replayWithout.resolve(true); }));
    // Has no reply to wait for; its place in the log below is the evidence that it arrived.
    remote->acknowledgeEvent("e8");
    remote->localStatusWithReply(XPCReply<std::string>([=](std::string d) { status.resolve(d); }));
    remote->resumeSendingWithAgentId("agent-1", XPCReply<>([=] { resumed.resolve(true); }));
    remote->requestPermission("CONTACTS",
                              XPCReply<std::string>([=](std::string t) { permission.resolve(t); }));
    remote->localSettings("{}", XPCReply<std::string>([=](std::string d) { settings.resolve(d); }));

    EXPECT_EQ(awaitValue(manifest), "{\"id\":\"messages\"}");
    EXPECT_TRUE(awaitValue(policies));
    EXPECT_EQ(awaitValue(diagnostics), "[]");
    EXPECT_TRUE(awaitValue(replayWithId));
    EXPECT_TRUE(awaitValue(replayWithout));
    EXPECT_EQ(awaitValue(status), "{\"sendingPaused\":[]}");
    EXPECT_TRUE(awaitValue(resumed));
    EXPECT_EQ(awaitValue(permission), "GRANTED:CONTACTS");
    EXPECT_EQ(awaitValue(settings), "{}");
    EXPECT_EQ(call(*remote, "{\"id\":\"c1\"}"), "{\"id\":\"c1\"}");

    // One connection's messages reach the endpoint in the order they were sent, the one-way
    // acknowledgement among them.
    ASSERT_TRUE(agent->log.waitFor(11));
    // The number after "settings" and "call" is the payload's size: "{}" has 2 bytes and
    // {"id":"c1"} has 11. The order is that of sending, not of the awaits above.
    EXPECT_EQ(
        agent->log.entries(),
        (std::vector<std::string>{
            "manifest", "policies {\"a\":\"b/c\"}", "diagnostics", "replay e7", "replay <none>",
            "ack e8", "status", "resume agent-1", "permission CONTACTS", "settings 2", "call 11"}));
    EXPECT_FALSE(failures.isResolved());
    // Both ends are this process, so the peer's pid must be our own.
    EXPECT_EQ(connection->peerCredentials()->pid, ::getpid());
}

TEST_F(IPCConnectionTest, TheAgentCallsBackEveryClientMethod) {
    listen();
    auto connection = connect();
    // A finished call guarantees that the delegate has run, so the accepted connection exists when
    // it is looked up next.
    call(*proxy(connection), "hello");
    auto server = acceptedConnection(0);
    ASSERT_NE(server, nullptr);
    OneShot<IPCError> serverFailures;
    auto toApp = ConnectorClientXPCProxy::make(
        server, [serverFailures](const IPCError& e) { serverFailures.resolve(e); });
    ASSERT_NE(toApp, nullptr);

    OneShot<bool> approved;
    // The first three calls are one-way. The approval is sent last, and its reply shows that the
    // connection got through them.
    toApp->connectorDidEmitEvent("{\"eventId\":\"e1\"}");
    toApp->connectorDidChange();
    toApp->connectorDidSend("{\"text\":\"x\"}");
    toApp->connectorRequestsSendApproval("{\"text\":\"y\"}",
                                         XPCReply<bool>([=](bool a) { approved.resolve(a); }));
    EXPECT_TRUE(awaitValue(approved));
    ASSERT_TRUE(client->log.waitFor(4));
    EXPECT_EQ(client->log.entries(),
              (std::vector<std::string>{"event {\"eventId\":\"e1\"}", "changed",
                                        "sent {\"text\":\"x\"}", "approval {\"text\":\"y\"}"}));
    EXPECT_FALSE(serverFailures.isResolved());
}

TEST_F(IPCConnectionTest, DataArrivesByteForByte) {
    listen();
    auto connection = connect();
    auto remote = proxy(connection);
    // Includes the zero byte and those above 127, which would suffer if data were handled as a C
    // string or as text.
    std::string everyByte;
    for (int i = 0; i < 256; ++i) {
        everyByte.push_back(static_cast<char>(i));
    }
    std::string large(4 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The i / 7 term keeps the pattern from repeating every 256 bytes, so a block that is
        // shifted, lost or sent twice changes the result. At i = 7 it gives (917 + 1) & 0xff =
        // 150.
        large[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    // Covers no data at all, each byte value, bytes that are neither UTF-8 nor JSON, and 4 MiB,
    // which is far more than a single socket read usually brings.
    for (const std::string& data :
         {std::string(), everyByte, std::string("\xff\xfe{\"not json"), large}) {
        SCOPED_TRACE(data.size());
        EXPECT_EQ(call(*remote, data), data);
    }
}

TEST_F(IPCConnectionTest, CallsThatCannotBeServedFailWithoutClosingTheConnection) {
    listen();
    auto connection = connect();
    auto remote = proxy(connection);
    call(*remote, "open");

    // A reply block dropped without an answer still ends the call.
    remote->call("drop", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
    // This uses up the fixture's shared one-shot, so the failures that follow are each caught by
    // their own.
    IPCError dropped = awaitValue(failures);
    EXPECT_EQ(dropped.code, IPCErrorCode::remoteFailure);
    // The text names the selector of the call that was dropped, not the argument it carried.
    EXPECT_EQ(dropped.description, "call:reply: was dropped without a reply.");

    // A method the peer doesn't export.
    connection->setRemoteObjectInterface(BrowserBridgeXPCInterface::bridge());
    OneShot<IPCError> unknown;
    // The proxy can be made because the interface set on this side matches it. The refusal comes
    // because the agent exports the connector's methods and not this one.
    auto bridge =
        BrowserBridgeXPCProxy::make(connection, [=](const IPCError& e) { unknown.resolve(e); });
    bridge->poll("{}", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
    EXPECT_EQ(awaitValue(unknown).code, IPCErrorCode::remoteFailure);

    // A method the remote interface doesn't name never leaves.
    OneShot<IPCError> unnamed;
    connection->send("nothing:", {}, nullptr, [=](const IPCError& e) { unnamed.resolve(e); });
    EXPECT_EQ(awaitValue(unnamed).code, IPCErrorCode::remoteFailure);
    OneShot<IPCError> wrongKinds;
    // The selector is one the interface names, but its argument is text where data is expected, so
    // naming a known method isn't enough.
    connection->send("poll:reply:", {IPCValue::text("not data")}, nullptr,
                     [=](const IPCError& e) { wrongKinds.resolve(e); });
    EXPECT_EQ(awaitValue(wrongKinds).code, IPCErrorCode::remoteFailure);

    // The bridge interface is still set, and a connector proxy would come out null until this is
    // put back.
    connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
    EXPECT_EQ(call(*proxy(connection), "still open"), "still open");
    // Handlers run on this queue; draining it first means that an interruption or invalidation
    // already queued can't be missed.
    appQueue.sync([] {});
    EXPECT_TRUE(clientHandlers.log.entries().empty());
}

TEST_F(IPCConnectionTest, ProxiesNeedTheMatchingRemoteInterface) {
    auto connection = IPCConnection::toService(
        kService, CodeSigningRequirement::peerRequirement("test.host"), appQueue, options());
    // No remote interface has been set yet, so there is nothing for the proxy to match.
    EXPECT_EQ(ConnectorXPCProxy::make(connection, nullptr), nullptr);
    connection->setRemoteObjectInterface(ConnectorXPCInterface::client());
    EXPECT_EQ(ConnectorXPCProxy::make(connection, nullptr), nullptr);
    // A null error handler is accepted here: what decides is whether the interface matches.
    EXPECT_NE(ConnectorClientXPCProxy::make(connection, nullptr), nullptr);
    EXPECT_EQ(BrowserBridgeXPCProxy::make(connection, nullptr), nullptr);
    // A missing connection gives a null proxy as well, so callers can test the result alone.
    EXPECT_EQ(ConnectorXPCProxy::make(nullptr, nullptr), nullptr);
}

TEST_F(IPCConnectionTest, MessagesOverTheFrameCapAreRefusedBeforeSending) {
    listen();
    auto connection = connect();
    auto remote = proxy(connection);
    // The data alone is as long as the largest frame, so with its selector and the other fields
    // the message must exceed the cap.
    remote->localSettings(std::string(IPCFrame::maximumLength, 'x'),
                          XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
    EXPECT_EQ(awaitValue(failures).code, IPCErrorCode::tooLarge);
    // The refusal concerns one message: the next call on the same connection is served and no
    // handler has run.
    EXPECT_EQ(call(*remote, "after"), "after");
    EXPECT_TRUE(clientHandlers.log.entries().empty());
}

TEST_F(IPCConnectionTest, AMissingServiceIsInvalidation) {
    // Nothing has called listen(), so no socket exists at the path.
    auto connection = connect();
    auto remote = proxy(connection);
    remote->call("x", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
    EXPECT_EQ(awaitValue(failures).code, IPCErrorCode::invalidated);
    ASSERT_TRUE(clientHandlers.log.waitFor(1));
    EXPECT_TRUE(connection->isInvalidated());

    // Invalid for good: a listener that appears later is not reached by this connection.
    listen();
    // The shared `failures` already holds the first error, so the second call needs its own.
    OneShot<IPCError> later;
    ConnectorXPCProxy::make(connection, [=](const IPCError& e) {
        later.resolve(e);
    })->acknowledgeEvent("e1");
    EXPECT_EQ(awaitValue(later).code, IPCErrorCode::invalidated);
    // Still one entry: a call on a connection that is already invalid fails by itself and doesn't
    // run the handler again.
    EXPECT_EQ(clientHandlers.log.entries(), std::vector<std::string>{"invalidated"});
    EXPECT_EQ(listener->connectionCount(), 0u);
}

TEST_F(IPCConnectionTest, PeersOutsideTheRequirementAreRefusedOnBothSides) {
    // The listener wants another program: this one is closed before anything is read.
    bool delegateRan = false;
    {
        listen("test.other");
        // Replaces the delegate that listen() set, so that the test can tell whether the peer got
        // as far as being offered to it.
        listener->setDelegate([&](const std::shared_ptr<IPCConnection>&) {
            delegateRan = true;
            return true;
        });
        auto connection = connect();
        proxy(connection)->call("x", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
        EXPECT_EQ(awaitValue(failures).code, IPCErrorCode::invalidated);
        ASSERT_TRUE(clientHandlers.log.waitFor(1));
        EXPECT_EQ(clientHandlers.log.entries(), std::vector<std::string>{"invalidated"});
    }
    // If the delegate had been queued in spite of the refusal, it would have run by the time the
    // flag is read.
    agentQueue.sync([] {});
    EXPECT_FALSE(delegateRan);

    // The client wants another program: it sends nothing to this listener.
    listener.reset();
    // This listener does accept the program as "test.host", so the refusal below can only come
    // from the client's side.
    listen();
    OneShot<IPCError> refused;
    auto connection = connect("test.other");
    ConnectorXPCProxy::make(connection, [=](const IPCError& e) {
        refused.resolve(e);
    })->call("x", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
    EXPECT_EQ(awaitValue(refused).code, IPCErrorCode::invalidated);
    // The client closed without sending its call, so the agent logged nothing.
    EXPECT_TRUE(agent->log.entries().empty());
}

TEST_F(IPCConnectionTest, ADelegateThatDeclinesInvalidatesTheClient) {
    listen();
    // Replaced before anyone connects, so the client passes the peer check and is then turned away
    // by the delegate alone.
    listener->setDelegate([](const std::shared_ptr<IPCConnection>&) { return false; });
    auto connection = connect();
    proxy(connection)->call("x", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
    const IPCError declined = awaitValue(failures);
    EXPECT_EQ(declined.code, IPCErrorCode::invalidated);
    // A live listener that turns us away refused us: that is not "nobody was there".
    EXPECT_NE(declined.description, "Couldn't connect to test.agent.");
    // A declined connection isn't kept by the listener.
    EXPECT_EQ(listener->connectionCount(), 0u);
}

TEST_F(IPCConnectionTest, AListenerThatExitsWhileBeingReachedWasNotThere) {
    // An agent killed while we connect keeps its socket open a moment after its program is
    // gone. Whether it goes while we check it or after, before it accepts us, no listener was
    // there: the failure reads as a failed connect (the caller may try again), not a refusal.
    IPCSocketFolder::prepare(temp / "sockets");
    // Each round ends the child at one of the two moments, and both must produce the same error.
    for (const bool duringTheCheck : {true, false}) {
        SCOPED_TRACE(duringTheCheck ? "gone during the check" : "gone after it, before accepting");
        const std::filesystem::path path = temp / "sockets" / "test.agent.sock";
        // The first round's socket file would be in the way when the second child binds the same
        // path.
        std::filesystem::remove(path);
        ForkedListener child(path);
        // The hook is handed the pid being checked, and only the child's own pid ends it.
        auto endChild = [&child](pid_t pid) {
            if (pid == child.pid()) {
                child.end();
            }
        };
        // One hook ends the child and the other does nothing, swapped between the rounds. Naming
        // the Hook type on one branch gives the two different lambdas a common type.
        auto verifier = std::make_shared<HookedVerifier>(
            testing::testVerifier(), duringTheCheck ? HookedVerifier::Hook(endChild) : [](pid_t) {},
            duringTheCheck ? HookedVerifier::Hook([](pid_t) {}) : endChild);
        // Built by hand because connect() would use the ordinary verifier, which has no hooks.
        auto connection =
            IPCConnection::toService(kService, CodeSigningRequirement::peerRequirement("test.host"),
                                     appQueue, IPCOptions{temp / "sockets", verifier});
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        connection->resume();
        OneShot<IPCError> failed;
        ConnectorXPCProxy::make(connection, [=](const IPCError& e) {
            failed.resolve(e);
        })->call("x", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
        const IPCError error = awaitValue(failed);
        EXPECT_EQ(error.code, IPCErrorCode::invalidated);
        // The very text that a declined client must not get in the test above: callers use the
        // difference to decide whether trying again makes sense.
        EXPECT_EQ(error.description, "Couldn't connect to test.agent.");
    }
}

TEST_F(IPCConnectionTest, InvalidateFailsPendingCallsAndRunsTheHandlerOnce) {
    listen();
    auto connection = connect();
    auto remote = proxy(connection);
    call(*remote, "open");
    // The agent leaves this call unanswered, which keeps it pending while the connection is
    // invalidated.
    remote->call("hold", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
    // Two entries, "open" and "hold": the held call has reached the agent, so it is pending on
    // both sides and not merely queued here.
    ASSERT_TRUE(agent->log.waitFor(2));
    // Invalidating twice is allowed, and the second call must not run the handler a second time.
    connection->invalidate();
    connection->invalidate();
    EXPECT_EQ(awaitValue(failures).code, IPCErrorCode::invalidated);
    ASSERT_TRUE(clientHandlers.log.waitFor(1));
    // A call made after the end fails too, and its error is told apart from that of the pending
    // one.
    OneShot<IPCError> after;
    ConnectorXPCProxy::make(connection, [=](const IPCError& e) {
        after.resolve(e);
    })->acknowledgeEvent("e1");
    EXPECT_EQ(awaitValue(after).code, IPCErrorCode::invalidated);
    appQueue.sync([] {});
    EXPECT_EQ(clientHandlers.log.entries(), std::vector<std::string>{"invalidated"});
    // The listener's side sees its peer go and lets the connection go.
    ASSERT_TRUE(serverHandlers.log.waitFor(1));
    EXPECT_EQ(serverHandlers.log.entries(), std::vector<std::string>{"invalidated"});
}

TEST_F(IPCConnectionTest, DroppingTheConnectionFailsPendingCallsWithoutHandlers) {
    listen();
    auto connection = connect();
    auto remote = proxy(connection);
    call(*remote, "open");
    // Kept apart from `failures`, which `remote` needs for the late call at the end of the test.
    OneShot<IPCError> pending;
    ConnectorXPCProxy::make(connection, [=](const IPCError& e) {
        pending.resolve(e);
    })->call("hold", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
    ASSERT_TRUE(agent->log.waitFor(2));
    // This is the last strong reference even though `remote` still exists, so a proxy must not
    // keep its connection alive.
    connection.reset();
    EXPECT_EQ(awaitValue(pending).code, IPCErrorCode::invalidated);
    appQueue.sync([] {});
    // The owner let go by itself, so it isn't told; compare the explicit invalidate(), which does
    // run the handler.
    EXPECT_TRUE(clientHandlers.log.entries().empty());
    // A proxy outlives its connection only to fail.
    remote->acknowledgeEvent("late");
    EXPECT_EQ(awaitValue(failures).code, IPCErrorCode::invalidated);
}

TEST_F(IPCConnectionTest, MessagesSentBeforeResumeWaitForIt) {
    listen();
    // Not made with connect(), because that resumes before a message could be sent.
    auto connection = IPCConnection::toService(
        kService, CodeSigningRequirement::peerRequirement("test.host"), appQueue, options());
    connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
    auto remote = proxy(connection);
    // Sent first, and without a reply, so that the log can show whether waiting messages keep
    // their order.
    remote->acknowledgeEvent("early");
    OneShot<std::string> reply;
    remote->call("first", XPCReply<std::string>([=](std::string r) { reply.resolve(r); }));
    connection->resume();
    EXPECT_EQ(awaitValue(reply), "first");
    // "call 5" is the size of "first". The acknowledgement comes before it, as it was sent.
    EXPECT_EQ(agent->log.entries(), (std::vector<std::string>{"ack early", "call 5"}));
}

TEST_F(IPCConnectionTest, DestroyingTheListenerInterruptsItsClientsWhichThenReconnect) {
    listen();
    auto connection = connect();
    auto remote = proxy(connection);
    call(*remote, "open");
    remote->call("hold", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
    // Waits until the held call is with the agent, so that ending the listener interrupts a call
    // that really is in progress.
    ASSERT_TRUE(agent->log.waitFor(2));
    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(temp / "sockets" / "test.agent.sock"));
    // Interrupted and not invalidated: the pending call is lost, but the connection can be used
    // again.
    EXPECT_EQ(awaitValue(failures).code, IPCErrorCode::interrupted);
    ASSERT_TRUE(clientHandlers.log.waitFor(1));
    EXPECT_EQ(clientHandlers.log.entries(), std::vector<std::string>{"interrupted"});

    listen();
    // The same proxy and connection are used; the call itself brings about the new connection,
    // with no second resume.
    EXPECT_EQ(call(*remote, "again"), "again");
    EXPECT_FALSE(connection->isInvalidated());
}

TEST_F(IPCConnectionTest, ListenersTakeOverStaleSocketsButNotLiveOnes) {
    listen();
    // Another listener on a live service is refused.
    IPCListener second(kService, CodeSigningRequirement::peerRequirement("test.host"), agentQueue,
                       options());
    // Constructing a second listener is allowed. The conflict with the live one shows only when it
    // tries to listen.
    EXPECT_THROW(second.resume(), std::system_error);

    // A socket left behind by a listener that is gone is taken over.
    const std::filesystem::path path = temp / "sockets" / "stale.sock";
    {
        // Binding creates the socket file, and closing the descriptor doesn't remove it. That
        // leaves what a listener that died would: a path with nobody behind it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and at most one byte less than the field is copied, so the path
        // stays null-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    IPCListener stale("stale", CodeSigningRequirement::peerRequirement("test.host"), agentQueue,
                      options());
    // The file from the dead listener must not block the new one, unlike the live socket above.
    EXPECT_NO_THROW(stale.resume());

    // Anything else in the way is left alone.
    std::filesystem::path file = temp / "sockets" / "file.sock";
    { std::ofstream(file) << "mine"; }
    IPCListener blocked("file", CodeSigningRequirement::peerRequirement("test.host"), agentQueue,
                        options());
    // An ordinary file isn't a leftover socket, so resume fails, and the next check shows that the
    // file wasn't deleted to make room.
    EXPECT_THROW(blocked.resume(), std::system_error);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));

    // Service names become file names, so only plain ones are taken.
    EXPECT_THROW(IPCListener("../x", CodeSigningRequirement::peerRequirement("test.host"),
                             agentQueue, options()),
                 std::invalid_argument);
}

// An agent endpoint that notes whether each call reached it on the loop it names.
class LoopCheckingAgent final : public testing::PlainConnectorEndpoint {
public:
    // Keeps only a reference, so the loop has to outlive the agent's last call.
    explicit LoopCheckingAgent(AsioLoop& loop) : loop_(loop) {}
    // Atomic because calls count here on the agent's side while the test reads it from its own
    // thread.
    std::atomic<int> offLoop{0};

    void call(std::string call, XPCReply<std::string> reply) override {
        note();
        reply(std::move(call));
    }
    // Answers with 1024 bytes for each byte of the request, so a request of 4096 bytes brings back
    // 4 MiB.
    void localSettings(std::string request, XPCReply<std::string> reply) override {
        note();
        // Answered later from another thread, as an agent answers from its connector's queue.
        std::lock_guard lock(mutex_);
        // The thread is kept and not detached, so finish() can wait for its answer.
        answering_.emplace_back(
            [reply, size = request.size()] { reply(std::string(size * 1024, 'r')); });
    }
    // Waits for the answers given from other threads: like an agent's queues, they end before
    // the loop does.
    void finish() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // Takes the threads out under the lock and joins them after it is released, so a call
            // arriving meanwhile isn't blocked by a slow answer.
            threads.swap(answering_);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

private:
    // Counts instead of failing on the spot, so the test can check one total at the end.
    void note() {
        if (!loop_.isCurrent()) {
            ++offLoop;
        }
    }
    AsioLoop& loop_;
    std::mutex mutex_;
    std::vector<std::thread> answering_;
};

// Both ends owned by AsioLoops on their own threads, as the application and an agent run them:
// each loop reads its own socket, so replies reach the caller on its loop and calls reach the
// agent on its loop, and nothing is left behind when the owners let go before their loops end.
TEST(IPCConnectionOnLoopTest, OwnersOnAsioLoopsGetEverythingOnTheirLoop) {
    testing::TemporaryFolder temp;
    const IPCOptions options{temp / "sockets", testing::testVerifier()};
    // Both are declared before everything that refers to them, so they are destroyed after the
    // agent, the listener and the connection.
    AsioLoop agentLoop, appLoop;
    std::thread agentThread([&] { agentLoop.run(); });
    std::thread appThread([&] { appLoop.run(); });
    auto agent = std::make_shared<LoopCheckingAgent>(agentLoop);

    OneShot<bool> listening;
    std::unique_ptr<IPCListener> listener;
    // The listener is created on the loop that owns it, and destroyed there at the end. The wait
    // below keeps the client from connecting before the socket exists.
    agentLoop.post([&] {
        listener = std::make_unique<IPCListener>(
            kService, CodeSigningRequirement::peerRequirement("test.host"), agentLoop, options);
        listener->setDelegate([agent](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
            return true;
        });
        listener->resume();
        listening.resolve(true);
    });
    ASSERT_TRUE(awaitValue(listening));

    std::shared_ptr<IPCConnection> connection;
    std::shared_ptr<OVConnectorXPCProtocol> remote;
    OneShot<std::string> failed;
    // The connection and proxy are made, used and released in blocks that run on this loop, so
    // they need no lock although the test thread declares them.
    appLoop.post([&] {
        connection = IPCConnection::toService(
            kService, CodeSigningRequirement::peerRequirement("test.host"), appLoop, options);
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        connection->resume();
        // The handler copies the one-shot, so it doesn't depend on this block's locals.
        remote = ConnectorXPCProxy::make(
            connection, [failed](const IPCError& error) { failed.resolve(error.description); });
    });

    // Calls one after the other from the application's loop, each sent from the reply before,
    // then a large answer written from another thread on the agent's side.
    struct Outcome {
        int replies = 0;
        int offLoop = 0;
        std::size_t large = 0;
    };
    OneShot<Outcome> outcome;
    // Shared by the reply blocks, which may outlive the call that made them. It is copied into
    // `outcome` only after the last reply.
    auto state = std::make_shared<Outcome>();
    // The function refers to itself through a weak pointer; a strong one would form a cycle and
    // never be freed. This local keeps it alive, so the lock inside a reply succeeds.
    auto next = std::make_shared<std::function<void(int)>>();
    *next = [&, state, outcome, weakNext = std::weak_ptr(next)](int left) {
        remote->call("c" + std::to_string(left),
                     XPCReply<std::string>([&, state, outcome, weakNext, left](std::string echoed) {
                         // Compares with the text sent for this very step, so a reply delivered to
                         // the wrong call isn't counted.
                         state->replies += echoed == "c" + std::to_string(left) ? 1 : 0;
                         state->offLoop += appLoop.isCurrent() ? 0 : 1;
                         // Counts down from 20: the reply for 20 sends 19, and so on to 1, whose
                         // reply goes on to the large answer instead.
                         if (left > 1) {
                             (*weakNext.lock())(left - 1);
                             return;
                         }
                         remote->localSettings(
                             std::string(4096, 's'),
                             XPCReply<std::string>([&, state, outcome](std::string bytes) {
                                 // The large answer is written from a thread of the agent's, yet
                                 // it too must arrive on the application's loop.
                                 state->offLoop += appLoop.isCurrent() ? 0 : 1;
                                 state->large = bytes.size();
                                 outcome.resolve(*state);
                             }));
                     }));
    };
    appLoop.post([next] { (*next)(20); });
    const Outcome result = awaitValue(outcome);
    EXPECT_EQ(result.replies, 20);
    EXPECT_EQ(result.offLoop, 0);
    // 4096 request bytes times 1024 is 4 MiB, so the whole answer arrived.
    EXPECT_EQ(result.large, std::size_t{4096} * 1024);
    EXPECT_EQ(agent->offLoop.load(), 0);

    // A call still out when the application lets go, then both loops end: nothing is left
    // running on a loop that is gone.
    OneShot<bool> released;
    appLoop.post([&] {
        // Its reply may or may not come before the connection goes, so the block checks nothing.
        remote->localSettings("x", XPCReply<std::string>([](std::string) {}));
        remote.reset();
        connection.reset();
        released.resolve(true);
    });
    ASSERT_TRUE(awaitValue(released));
    // The listener goes before the loop is stopped, in one block, so it is destroyed on its own
    // loop while that loop still runs.
    agentLoop.post([&] {
        listener.reset();
        agentLoop.stop();
    });
    agentThread.join();
    // No call reaches the agent any more; its answers end before its loop does.
    agent->finish();
    // The application's loop ends last, after the agent's loop and its answering threads are
    // finished.
    appLoop.post([&] { appLoop.stop(); });
    appThread.join();
}

}  // namespace
}  // namespace orvell

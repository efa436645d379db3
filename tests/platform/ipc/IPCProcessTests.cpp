// Connections with another process: OrvellIPCTestPeer, built beside this program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCIOThread.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "tests/platform/ipc/IPCTesting.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::awaitValue;
using testing::ChildProcess;
using testing::HandlerLog;
using testing::RecordingAgent;
using testing::RecordingClient;

// Runs real connections between this test program and a second process, in both directions: in
// most tests the peer serves and the test connects, in the last one the test listens and the peer
// connects. The fixture gives a test its own socket folder and queue, and the child gets the same
// folder and identifier table as arguments, so both sides look in one place. A listener has to be
// up before the other side starts. Results come through OneShot values and connection events
// through a HandlerLog, both waited for with a guard time instead of sleeps.
constexpr const char* kService = "test.agent";

// Two digits per byte, high half first, so byte 31 gives "1f". The loop variable is unsigned
// because a plain char may be negative, and shifting that would give a negative index into the
// digits.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Includes zero bytes, line ends and sequences that aren't valid UTF-8, so anything on the way
// that treats the data as text would change it.
std::string everyByte() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

// `tool` picks the peer's behaviour: "echo" brings the arguments back, "hold" leaves the call
// unanswered until told otherwise. The id returns in the result and in the lines the peer prints,
// which is how the tests tell calls apart.
std::string callPayload(const std::string& id, const std::string& tool) {
    CallFrame call;
    call.id = id;
    call.tool = tool;
    call.arguments.set("path", JSONValue("a/b"));
    call.deadlineMilliseconds = 1000;
    return ConnectorPayload::encode(call);
}

class IPCProcessTest : public ::testing::Test {
protected:
    std::filesystem::path sockets() const { return temp / "sockets"; }
    IPCOptions options() const { return IPCOptions{sockets(), testing::testVerifier()}; }

    // The peer as an agent serving `kService` to clients that are `client`.
    std::unique_ptr<ChildProcess> startAgent(
        const std::string& client = "test.host",
        const std::filesystem::path& program = testing::programFolder() / "OrvellIPCTestPeer") {
        // The child judges programs by the same identifiers as this side, since the table goes
        // along with the folder. The command and its two operands come last.
        std::vector<std::string> arguments = testing::peerProgramArguments(sockets());
        arguments.insert(arguments.end(), {"serve", kService, client});
        auto peer = std::make_unique<ChildProcess>(program, arguments);
        // Keeps a test from connecting before the service is up. A missing line is a non-fatal
        // failure, so the process is still returned.
        EXPECT_TRUE(peer->waitForLine("ready"));
        return peer;
    }

    // The peer as an application connecting to `kService`, whose listener must be `server`.
    std::unique_ptr<ChildProcess> startApplication(const std::string& server = "test.host") {
        // Nothing is waited for here: the application starts its exchange by itself, so the
        // caller's listener must be resumed before this runs.
        std::vector<std::string> arguments = testing::peerProgramArguments(sockets());
        arguments.insert(arguments.end(), {"connect", kService, server});
        return std::make_unique<ChildProcess>(testing::programFolder() / "OrvellIPCTestPeer",
                                              arguments);
    }

    // A refusal isn't reported here. The connection is returned either way, and a wrong peer shows
    // only in the first call's error and in `handlers`.
    std::shared_ptr<IPCConnection> connect(std::shared_ptr<RecordingClient> endpoint,
                                           HandlerLog& handlers,
                                           const std::string& requirement = "test.peer") {
        auto connection = IPCConnection::toService(
            kService, CodeSigningRequirement::peerRequirement(requirement), queue, options());
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        connection->setExportedObject(std::make_shared<ConnectorClientXPCExport>(endpoint));
        handlers.install(*connection);
        // Comes last, so no message or failure can meet a connection that still lacks its exported
        // object or handlers.
        connection->resume();
        return connection;
    }

    testing::TemporaryFolder temp;
    SerialQueue queue{"app"};
};

// What a call answers: its reply, or the error's code as "error <code>".
struct CallResult {
    // `sendCall` fills exactly one of the two, so a reply that is present also means no error was
    // reported.
    std::optional<std::string> reply;
    std::optional<IPCErrorCode> error;
};

// Sends a call; its result comes later.
OneShot<CallResult> sendCall(const std::shared_ptr<IPCConnection>& connection, std::string data) {
    // Both lambdas hold copies that share one outcome with the returned object. Whichever resolves
    // first settles it.
    OneShot<CallResult> result;
    auto remote = ConnectorXPCProxy::make(connection, [=](const IPCError& e) {
        result.resolve(CallResult{std::nullopt, e.code});
    });
    remote->call(std::move(data), XPCReply<std::string>([=](std::string r) {
                     result.resolve(CallResult{std::move(r), std::nullopt});
                 }));
    return result;
}

// If nothing comes within the guard time, `awaitValue` records a failure and throws, so the test
// stops there instead of reading an empty result.
CallResult callAndWait(const std::shared_ptr<IPCConnection>& connection, std::string data) {
    return awaitValue(sendCall(connection, std::move(data)));
}

TEST_F(IPCProcessTest, AnAgentInAnotherProcessServesCallsAndBroadcastsToEveryClient) {
    auto peer = startAgent();
    // The two clients would answer an approval request differently, so "sent approval:true"
    // further down can only stem from the first one's answer.
    auto first = std::make_shared<RecordingClient>(true);
    auto second = std::make_shared<RecordingClient>(false);
    HandlerLog firstHandlers, secondHandlers;
    auto a = connect(first, firstHandlers);
    auto b = connect(second, secondHandlers);

    // A call, answered by the agent's own code in the other process.
    CallResult echoed = callAndWait(a, callPayload("c1", "echo"));
    ASSERT_TRUE(echoed.reply.has_value());
    const ResultFrame result = ConnectorPayload::decode<ResultFrame>(*echoed.reply);
    EXPECT_EQ(result.id, "c1");
    // Null would mean the agent answered with a failure; the next line follows this pointer, so
    // the test has to stop here.
    ASSERT_NE(result.outcome.ifSuccess(), nullptr);
    EXPECT_EQ(result.outcome.ifSuccess()->find("path")->stringValue(), "a/b");
    OneShot<std::string> manifest;
    // Without an error handler, a failed call shows only as `manifest` staying unresolved until
    // the guard time is up.
    ConnectorXPCProxy::make(b, nullptr)
        ->manifestWithReply(XPCReply<std::string>([=](std::string d) { manifest.resolve(d); }));
    EXPECT_EQ(awaitValue(manifest), "manifest");

    // Data crosses byte for byte, and bytes that aren't a call reach the agent's fallback.
    OneShot<std::string> echoedSettings;
    // An odd size, 1048583 bytes, is no multiple of any power-of-two buffer, so the last piece is
    // a partial one.
    std::string large(1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The product is taken before the shift, and the cast keeps the low eight bits: i = 1
        // gives 7919 >> 3 = 989, stored as byte 221, and i = 2 gives 1979, stored as 187.
        large[i] = static_cast<char>(i * 7919 >> 3);
    }
    for (const std::string& data : {everyByte(), large}) {
        OneShot<std::string> settings;
        ConnectorXPCProxy::make(a, nullptr)
            ->localSettings(data,
                            XPCReply<std::string>([=](std::string d) { settings.resolve(d); }));
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print a megabyte of binary data.
        EXPECT_TRUE(awaitValue(settings) == data);
    }
    // This is no connection error: the agent answers with an ordinary result frame, so `reply` is
    // set and the connection stays usable.
    CallResult fallback = callAndWait(a, everyByte());
    ASSERT_TRUE(fallback.reply.has_value());
    EXPECT_EQ(ConnectorPayload::decode<ResultFrame>(*fallback.reply),
              ConnectorPayload::undecodableCallResult());

    // One trigger: the event goes to both clients, the approval request to the first alone,
    // and its answer is then broadcast.
    ConnectorXPCProxy::make(b, nullptr)->acknowledgeEvent("broadcast");
    // `b` sent the trigger, yet the approval request goes to `first`, so the choice doesn't follow
    // the sender. `waitFor` is content with more entries than asked; the exact comparisons below
    // also check the order.
    ASSERT_TRUE(first->log.waitFor(3));
    ASSERT_TRUE(second->log.waitFor(2));
    EXPECT_EQ(
        first->log.entries(),
        (std::vector<std::string>{
            "event event-1",
            R"(approval {"agentName":"A","chatName":"C","text":"hi","timeoutMilliseconds":20000})",
            "sent approval:true"}));
    EXPECT_EQ(second->log.entries(),
              (std::vector<std::string>{"event event-1", "sent approval:true"}));

    // An absent event id crosses as none.
    OneShot<bool> replayed;
    ConnectorXPCProxy::make(b, nullptr)->replayEventsAfterEventId(std::nullopt, XPCReply<>([=] {
                                                                      replayed.resolve(true);
                                                                  }));
    EXPECT_TRUE(awaitValue(replayed));
    // The count runs from the start of the recording: two entries from the broadcast and this one.
    ASSERT_TRUE(second->log.waitFor(3));
    EXPECT_EQ(second->log.entries().back(), "event <none>");
    EXPECT_TRUE(firstHandlers.log.entries().empty());
    EXPECT_TRUE(secondHandlers.log.entries().empty());
}

TEST_F(IPCProcessTest, AnAgentKilledMidCallFailsTheCallInterruptsAndTheNextCallReconnects) {
    auto peer = startAgent();
    HandlerLog handlers;
    auto connection = connect(std::make_shared<RecordingClient>(), handlers);
    // Makes sure the connection is established first, so the kill below breaks a working
    // connection and isn't just a failed connect.
    ASSERT_TRUE(callAndWait(connection, callPayload("c1", "echo")).reply.has_value());

    OneShot<CallResult> pending = sendCall(connection, callPayload("c2", "hold"));
    // The call must have reached the agent before the kill, or the test wouldn't cover a call in
    // progress.
    ASSERT_TRUE(peer->waitForLine("holding c2"));
    peer->kill();

    EXPECT_EQ(awaitValue(pending).error, IPCErrorCode::interrupted);
    ASSERT_TRUE(handlers.log.waitFor(1));
    EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"interrupted"});

    // Starting the agent again is someone else's job; the next call then gets through on the
    // same connection object.
    peer = startAgent();
    // Nothing is set up again: the object keeps its interface, exported object and handlers, and
    // this call brings about the new connection.
    CallResult again = callAndWait(connection, callPayload("c3", "echo"));
    ASSERT_TRUE(again.reply.has_value());
    EXPECT_EQ(ConnectorPayload::decode<ResultFrame>(*again.reply).id, "c3");
    EXPECT_FALSE(connection->isInvalidated());
    // Still the one entry from the kill, so reconnecting calls no handler.
    EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"interrupted"});
}

TEST_F(IPCProcessTest, AReplyWrittenJustBeforeTheAgentDiedIsDroppedAndTheCallInterrupted) {
    auto peer = startAgent();
    HandlerLog handlers;
    auto connection = connect(std::make_shared<RecordingClient>(), handlers);
    ASSERT_TRUE(callAndWait(connection, callPayload("c1", "echo")).reply.has_value());

    // The I/O thread is held, so the agent's reply waits unread until the agent has exited: its
    // writer can't be checked any more, and the agent is gone as if it had closed.
    OneShot<bool> holding;
    OneShot<bool> release;
    // Occupies the I/O thread until `release` is resolved. The guard time bounds the wait, so a
    // failing test can't block that thread for good.
    IPCIOThread::executor().post([holding, release] {
        holding.resolve(true);
        (void)release.waitFor(testing::kGuard);
    });
    // Without this wait the call could go out and its reply be read before the I/O thread stands
    // still.
    ASSERT_TRUE(awaitValue(holding));
    OneShot<CallResult> pending = sendCall(connection, callPayload("c2", "echo"));
    // Stored, not asserted on the spot: an ASSERT would leave the test before `release` is
    // resolved and keep the I/O thread held until the guard time ran out.
    const bool answered = peer->waitForLine("answered c2");
    // Has to come before the release, or the reply could be read while its writer is still alive.
    peer->kill();
    release.resolve(true);
    ASSERT_TRUE(answered);

    EXPECT_EQ(awaitValue(pending).error, IPCErrorCode::interrupted);
    ASSERT_TRUE(handlers.log.waitFor(1));
    EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"interrupted"});
    peer = startAgent();
    EXPECT_TRUE(callAndWait(connection, callPayload("c3", "echo")).reply.has_value());
}

TEST_F(IPCProcessTest, AReplyAfterTheCallersTimeOutIsDropped) {
    auto peer = startAgent();
    HandlerLog handlers;
    auto connection = connect(std::make_shared<RecordingClient>(), handlers);
    auto remote = ConnectorXPCProxy::make(connection, nullptr);

    // The caller's own guard: the first of reply and time-out wins, on the caller's loop.
    ManualLoop loop;
    OneShot<std::string> answer;
    OneShot<bool> lateReplyTaken;
    // Time on this loop moves only through `advance`, so the ten seconds cost no waiting.
    answer.expireAfter(loop, std::chrono::seconds(10), "fallback");
    // `resolve` returns whether it was the one to settle the answer. Passing that on makes a
    // dropped reply visible to the test.
    remote->call(callPayload("c1", "hold"), XPCReply<std::string>([=](std::string reply) {
                     lateReplyTaken.resolve(answer.resolve(std::move(reply)));
                 }));
    ASSERT_TRUE(peer->waitForLine("holding c1"));
    loop.advance(std::chrono::seconds(10));
    ASSERT_TRUE(answer.isResolved());

    // The peer takes this event id as its cue to answer the held call. Sent only after the
    // time-out has won, it fixes the order of the two.
    remote->acknowledgeEvent("release");
    // False, not a guard failure: the reply did arrive and was turned down.
    EXPECT_FALSE(awaitValue(lateReplyTaken));
    EXPECT_EQ(awaitValue(answer), "fallback");
    // The late reply left the connection as it was.
    EXPECT_TRUE(callAndWait(connection, callPayload("c2", "echo")).reply.has_value());
    EXPECT_TRUE(handlers.log.entries().empty());
}

TEST_F(IPCProcessTest, AnAgentThatIsNotTheRequiredProgramIsRefusedBeforeAnyMessage) {
    auto peer = startAgent();
    {
        HandlerLog handlers;
        // The peer runs as "test.peer", so asking for "test.other" makes this side refuse a
        // listener that works.
        auto connection = connect(std::make_shared<RecordingClient>(), handlers, "test.other");
        EXPECT_EQ(callAndWait(connection, callPayload("c1", "echo")).error,
                  IPCErrorCode::invalidated);
        ASSERT_TRUE(handlers.log.waitFor(1));
        EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
    }
    // The agent saw a connection but never a message from it.
    HandlerLog handlers;
    auto good = connect(std::make_shared<RecordingClient>(), handlers);
    ASSERT_TRUE(callAndWait(good, callPayload("c2", "echo")).reply.has_value());
    peer->kill();
    std::vector<std::string> lines = peer->readRemainingLines();
    std::erase(lines, "answered c2");  // printed after the reply: maybe not before the kill
    // One "accepted" for each connection, but one "received" in all, which belongs to c2. Had c1
    // got through, there would be a second.
    EXPECT_EQ(lines, (std::vector<std::string>{"accepted", "accepted", "received call:reply:"}));
}

TEST_F(IPCProcessTest, ACopyOfTheAgentOutsideOurProgramFolderIsRefused) {
    // The copy finds its libraries beside it, as the build lays them out.
    const auto bin = temp / "elsewhere" / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directory_symlink(testing::programFolder().parent_path() / "lib",
                                              temp / "elsewhere" / "lib");
    // A real copy, since a link would run the very program in our folder.
    std::filesystem::copy_file(testing::programFolder() / "OrvellIPCTestPeer",
                               bin / "OrvellIPCTestPeer");
    // Name and content are the same and the client asks for the usual "test.peer", so the folder
    // alone makes the difference.
    auto copy = startAgent("test.host", bin / "OrvellIPCTestPeer");
    HandlerLog handlers;
    auto connection = connect(std::make_shared<RecordingClient>(), handlers);
    EXPECT_EQ(callAndWait(connection, callPayload("c1", "echo")).error, IPCErrorCode::invalidated);
    ASSERT_TRUE(handlers.log.waitFor(1));
    EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
}

TEST_F(IPCProcessTest, AnAgentRefusesAClientThatIsNotTheRequiredProgram) {
    auto peer = startAgent("test.other");
    HandlerLog handlers;
    auto connection = connect(std::make_shared<RecordingClient>(), handlers);
    EXPECT_EQ(callAndWait(connection, callPayload("c1", "echo")).error, IPCErrorCode::invalidated);
    ASSERT_TRUE(handlers.log.waitFor(1));
    peer->kill();
    // Not even "accepted": a client that fails the requirement never reaches the agent's own code,
    // unlike the case where the client is the one to refuse.
    EXPECT_TRUE(peer->readRemainingLines().empty());
}

TEST_F(IPCProcessTest, OurListenerServesTheRequiredProgramAndRefusesOthers) {
    auto agent = std::make_shared<RecordingAgent>();
    // Atomic because the delegate may run on another thread than the one that reads the count.
    std::atomic<int> offered{0};
    // The delegate refers to `offered` by reference, so a listener must not outlive it. Both
    // listeners add to the same count.
    auto listenFor = [&](const std::string& client) {
        auto listener = std::make_unique<IPCListener>(
            kService, CodeSigningRequirement::peerRequirement(client), queue, options());
        listener->setDelegate([&, agent](const std::shared_ptr<IPCConnection>& connection) {
            ++offered;
            connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
            connection->setRemoteObjectInterface(ConnectorXPCInterface::client());
            return true;
        });
        listener->resume();
        return listener;
    };

    {
        // The scope ends this listener before the next one takes the same service name in the same
        // folder.
        auto listener = listenFor("test.other");
        auto application = startApplication();
        // The call's error and the handler come on different threads, in either order.
        std::vector<std::string> lines = application->readRemainingLines();
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"error invalidated", "invalidated"}));
        EXPECT_EQ(application->wait(), 1);
        // On a serial queue this returns only after everything queued earlier, so a delegate call
        // already waiting would be counted by now.
        queue.sync([] {});
        EXPECT_EQ(offered.load(), 0);
    }

    auto listener = listenFor("test.peer");
    auto application = startApplication();
    // The peer prints the reply in hex because the raw bytes contain line ends and would break up
    // the line.
    EXPECT_EQ(application->readRemainingLines(),
              std::vector<std::string>{"reply " + hex(everyByte())});
    EXPECT_EQ(application->wait(), 0);
    // One in total, counting the refused application as well.
    EXPECT_EQ(offered.load(), 1);
    EXPECT_EQ(agent->log.entries(), std::vector<std::string>{"call 256"});
}

}  // namespace
}  // namespace orvell

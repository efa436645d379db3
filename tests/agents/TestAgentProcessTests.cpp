// The test agent as its own process, copied under a product agent's name into a program folder
// of its own, so that both ends run the standard peer checks.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "tests/platform/ipc/IPCTesting.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::awaitValue;
using testing::ChildProcess;
using testing::HandlerLog;
using testing::RecordingClient;

// How one call ended. send() fills exactly one of the two fields, so a test that expects an error
// also fails when a reply comes instead: `error` is then empty.
struct Answer {
    std::optional<std::string> reply;
    std::optional<IPCErrorCode> error;
};

std::string callData(const std::string& id, const std::string& tool, JSONObject arguments = {}) {
    CallFrame call;
    call.id = id;
    call.tool = tool;
    call.arguments = std::move(arguments);
    // Well beyond the 10000 ms that the longest calls here ask for, so the deadline isn't what
    // ends them.
    call.deadlineMilliseconds = 30000;
    return ConnectorPayload::encode(call);
}

// Gives each test a program folder and a runtime folder of its own. A test starts the agent,
// connects to its socket as a client and sends encoded calls; the agent's printed lines tell it
// how far a call has come, so signals and further calls are sent at a known point.
class TestAgentProcessTest : public ::testing::Test {
protected:
    TestAgentProcessTest() {
        // bin/ holds the agent under its product name; lib/ beside it is the build's, where the
        // program looks for its libraries.
        std::filesystem::create_directories(temp / "bin");
        // XDG_RUNTIME_DIR already names this folder, since members are initialised before the
        // constructor's body; it has to exist before an agent starts.
        testing::privateFolder(temp / "run");
        std::filesystem::create_directory_symlink(testing::programFolder().parent_path() / "lib",
                                                  temp / "lib");
        // A copy, not a symbolic link: /proc/<pid>/exe resolves links, so a linked agent would
        // show its build name instead of OrvellMessages.
        std::filesystem::copy_file(testing::programFolder() / "OrvellTestAgent", agentProgram());
    }

    std::filesystem::path agentProgram() const { return temp / "bin" / "OrvellMessages"; }
    std::filesystem::path socketFolder() const { return temp / "run" / "orvell"; }
    std::filesystem::path socketPath() const {
        return socketFolder() / (std::string(OrvellIdentity::messagesMachServiceName) + ".sock");
    }

    // Starts the agent; with `allowSelf` it also accepts this test program as its peer.
    std::unique_ptr<ChildProcess> startAgent(bool allowSelf) {
        std::vector<std::string> arguments;
        if (allowSelf) {
            // The link is resolved so that the agent gets the real path of the test binary.
            arguments = {"--allow-peer", std::filesystem::read_symlink("/proc/self/exe").string()};
        }
        auto agent = std::make_unique<ChildProcess>(agentProgram(), arguments);
        // EXPECT rather than ASSERT, because a fatal assertion can't return from a function with a
        // result. A missing "ready" is recorded and the test goes on.
        EXPECT_TRUE(agent->waitForLine("ready"));
        return agent;
    }

    // Makes a client connection that in turn checks the agent. Each test declares `handlers`
    // before the connection, so the log is destroyed after the local handle to the connection that
    // reports to it.
    std::shared_ptr<IPCConnection> connect(HandlerLog& handlers) {
        // The agent must be OrvellMessages of the agent's folder.
        auto verifier = std::make_shared<ProgramPeerVerifier>(
            std::map<std::string, std::string, std::less<>>{
                {std::string(OrvellIdentity::messagesBundleIdentifier), "OrvellMessages"}},
            temp / "bin", ::geteuid());
        auto connection = IPCConnection::toService(
            std::string(OrvellIdentity::messagesMachServiceName),
            CodeSigningRequirement::peerRequirement(OrvellIdentity::messagesBundleIdentifier),
            queue, IPCOptions{socketFolder(), verifier});
        // Interface, exported object and handlers are all in place before resume(), so an early
        // invalidation is still logged.
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        connection->setExportedObject(
            std::make_shared<ConnectorClientXPCExport>(std::make_shared<RecordingClient>()));
        handlers.install(*connection);
        connection->resume();
        return connection;
    }

    // Sends one call and returns without waiting. The error handler and the reply handler hold
    // copies of the same OneShot that the caller gets, so either outcome reaches awaitValue.
    static OneShot<Answer> send(const std::shared_ptr<IPCConnection>& connection,
                                std::string data) {
        OneShot<Answer> answer;
        ConnectorXPCProxy::make(connection, [answer](const IPCError& e) {
            answer.resolve(Answer{std::nullopt, e.code});
        })->call(std::move(data), XPCReply<std::string>([answer](std::string r) {
                     answer.resolve(Answer{std::move(r), std::nullopt});
                 }));
        return answer;
    }

    testing::TemporaryFolder temp;
    // Declared after `temp`, because members are initialised in declaration order and this one
    // needs its path.
    testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", (temp / "run").string()};
    SerialQueue queue{"app"};
};

TEST_F(TestAgentProcessTest, ServesItsAgentsSocketAndALaterCallDoesNotHoldUpTheNext) {
    auto agent = startAgent(true);
    EXPECT_TRUE(std::filesystem::is_socket(socketPath()));
    HandlerLog handlers;
    auto connection = connect(handlers);

    // The agent's line "later l" shows that it has taken this call before the echo is sent. The
    // echo's answer arriving while `later` is still unresolved shows that the 10000 ms delay
    // doesn't block the connection.
    OneShot<Answer> later = send(connection, callData("l", "later", {{"milliseconds", 10000}}));
    ASSERT_TRUE(agent->waitForLine("later l"));
    const Answer echoed = awaitValue(send(connection, callData("e", "echo", {{"n", 7}})));
    ASSERT_TRUE(echoed.reply.has_value());
    // The echo tool returns its arguments as the value, and the id ties the reply to call "e"
    // rather than "l".
    EXPECT_EQ(*echoed.reply, R"({"id":"e","ok":true,"value":{"n":7}})");
    EXPECT_FALSE(later.isResolved());
    EXPECT_TRUE(handlers.log.entries().empty());
}

TEST_F(TestAgentProcessTest, RefusesAProgramThatIsNotTheApplicationOfItsFolder) {
    // Without --allow-peer the agent has no reason to accept this test binary, which lies outside
    // the agent's folder.
    auto agent = startAgent(false);
    HandlerLog handlers;
    auto connection = connect(handlers);
    EXPECT_EQ(awaitValue(send(connection, callData("c", "echo"))).error, IPCErrorCode::invalidated);
    // The handler may run after the call's own error, so the entry is awaited before the log is
    // compared.
    ASSERT_TRUE(handlers.log.waitFor(1));
    EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
}

TEST_F(TestAgentProcessTest, KilledDuringAWaitItFailsTheRequestAtOnce) {
    auto agent = startAgent(true);
    HandlerLog handlers;
    auto connection = connect(handlers);
    OneShot<Answer> waiting = send(connection, callData("w", "wait", {{"milliseconds", 10000}}));
    // Waiting for this line makes sure the kill hits a call in progress. The expected error is
    // then `interrupted`, not the `invalidated` of a refused peer.
    ASSERT_TRUE(agent->waitForLine("wait w"));
    agent->kill();
    EXPECT_EQ(awaitValue(waiting).error, IPCErrorCode::interrupted);
}

TEST_F(TestAgentProcessTest, SIGTERMEndsItWithStatusZeroAndRemovesItsSocket) {
    auto agent = startAgent(true);
    HandlerLog handlers;
    auto connection = connect(handlers);
    // A full round trip first, so the signal reaches an agent that is already serving a client.
    ASSERT_TRUE(awaitValue(send(connection, callData("e", "echo"))).reply.has_value());
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    // The exit is awaited before the socket is looked for, so the check can't race with the
    // agent's clean-up.
    EXPECT_EQ(agent->wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(TestAgentProcessTest, SIGTERMEndsItWhileItsQueueIsHeld) {
    auto agent = startAgent(true);
    HandlerLog handlers;
    auto connection = connect(handlers);
    // The agent's queue is held for 10 s, and a call waits behind it.
    OneShot<Answer> held = send(connection, callData("w", "wait", {{"milliseconds", 10000}}));
    ASSERT_TRUE(agent->waitForLine("wait w"));
    // Sent only after "wait w" was printed, so the queue is already held and this echo can't be
    // answered before the signal.
    OneShot<Answer> behind = send(connection, callData("e", "echo"));
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    // It ends after a short grace, long before the hold is over.
    EXPECT_EQ(agent->wait(std::chrono::seconds(8)), 0);
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
    // Neither call gets a reply: the running one and the queued one both fail when the agent goes.
    EXPECT_EQ(awaitValue(held).error, IPCErrorCode::interrupted);
    EXPECT_EQ(awaitValue(behind).error, IPCErrorCode::interrupted);
}

}  // namespace
}  // namespace orvell

// The connector client against the test agent as its own process, copied under the Messages
// agent's program name into a program folder of its own, so that both ends run the standard peer
// checks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/model/ConnectorClient.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/IPCSocketFolder.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "tests/platform/ipc/IPCTesting.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using testing::awaitValue;
using testing::ChildProcess;

CallFrame callFrame(const std::string& id, const std::string& tool, JSONObject arguments) {
    CallFrame call;
    call.id = id;
    call.tool = tool;
    call.arguments = std::move(arguments);
    call.deadlineMilliseconds = 120000;
    return call;
}

Task<void> relay(std::shared_ptr<ConnectorClient> client, CallFrame call,
                 OneShot<std::string> answer) {
    const ResultFrame result = co_await client->call(std::move(call));
    answer.resolve(ConnectorPayload::encode(result));
}

class ConnectorClientProcessTest : public ::testing::Test {
protected:
    ConnectorClientProcessTest() {
        std::filesystem::create_directories(temp / "bin");
        testing::privateFolder(temp / "run");
        std::filesystem::create_directory_symlink(testing::programFolder().parent_path() / "lib",
                                                  temp / "lib");
        std::filesystem::copy_file(testing::programFolder() / "OrvellTestAgent",
                                   temp / "bin" / "OrvellMessages");
        auto verifier = std::make_shared<ProgramPeerVerifier>(
            std::map<std::string, std::string, std::less<>>{
                {std::string(OrvellIdentity::messagesBundleIdentifier), "OrvellMessages"}},
            temp / "bin", ::geteuid());
        // Each check passes through the test's hook first.
        auto hooked = std::make_shared<testing::HookedVerifier>(
            std::move(verifier),
            [this](pid_t pid) {
                if (beforeCheck) {
                    beforeCheck(pid);
                }
            },
            [](pid_t) {});
        auto reach = std::make_shared<IPCAgentReach>(
            loop, IPCOptions{temp / "run" / "orvell", std::move(hooked)});
        auto endpoint =
            std::make_shared<ConnectorClientEndpoint>(nullptr, nullptr, nullptr, nullptr);
        client = std::make_shared<ConnectorClient>(ConnectorDescriptor::messages(), endpoint, loop,
                                                   reach);
        client->onReconnect = [this] { ++reconnects; };
        runner = std::thread([this] { loop.run(); });
    }

    ~ConnectorClientProcessTest() override {
        loop.stop();
        runner.join();
    }

    std::unique_ptr<ChildProcess> startAgent() {
        auto agent = std::make_unique<ChildProcess>(
            temp / "bin" / "OrvellMessages",
            std::vector<std::string>{"--allow-peer",
                                     std::filesystem::read_symlink("/proc/self/exe").string()});
        EXPECT_TRUE(agent->waitForLine("ready"));
        return agent;
    }

    OneShot<std::string> call(CallFrame frame) {
        OneShot<std::string> answer;
        loop.post([this, frame, answer] { spawn(loop, relay(client, frame, answer)); });
        return answer;
    }

    testing::TemporaryFolder temp;
    testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", (temp / "run").string()};
    // Set before the first request; runs on the I/O thread.
    std::function<void(pid_t)> beforeCheck;
    AsioLoop loop;
    std::shared_ptr<ConnectorClient> client;
    std::atomic<int> reconnects{0};
    std::thread runner;
};

TEST_F(ConnectorClientProcessTest, AnswersCallsAndFailsAKilledAgentsCallAtOnce) {
    auto agent = startAgent();
    EXPECT_EQ(awaitValue(call(callFrame("e", "echo", {{"n", 7}}))),
              R"({"id":"e","ok":true,"value":{"n":7}})");

    // Killed during a wait: the failure comes at once, not at the deadline (two minutes).
    OneShot<std::string> waiting = call(callFrame("w", "wait", {{"milliseconds", 100000}}));
    ASSERT_TRUE(agent->waitForLine("wait w"));
    agent->kill();
    EXPECT_EQ(
        awaitValue(waiting),
        R"({"error":{"code":"INTERNAL","message":"Orvell Messages didn't answer on the Mac."},"id":"w","ok":false})");

    // Started again, the agent is reached by the next request.
    agent = startAgent();
    EXPECT_EQ(awaitValue(call(callFrame("a", "echo", {{"n", 8}}))),
              R"({"id":"a","ok":true,"value":{"n":8}})");
    EXPECT_GE(reconnects.load(), 1);
}

TEST_F(ConnectorClientProcessTest, AnAgentThatExitsWhileBeingReachedIsTriedAgain) {
    // The agent's socket outlives its program for a moment: a request that reaches it then is
    // refused by the check (the process is gone), and tries again until the agent is back.
    const std::filesystem::path folder = temp / "run" / "orvell";
    IPCSocketFolder::prepare(folder);
    auto dying = std::make_shared<testing::ForkedListener>(
        IPCSocketFolder::socketPath(folder, ConnectorDescriptor::messages().machServiceName));
    OneShot<bool> checked;
    beforeCheck = [dying, pid = dying->pid(), checked](pid_t peer) {
        if (peer == pid) {
            dying->end();
            checked.resolve(true);
        }
    };
    OneShot<std::string> answer = call(callFrame("e", "echo", {{"n", 9}}));
    ASSERT_TRUE(awaitValue(checked));
    auto agent = startAgent();
    EXPECT_EQ(awaitValue(answer), R"({"id":"e","ok":true,"value":{"n":9}})");
}

}  // namespace
}  // namespace orvell::app

// The connector client against the test agent as its own process, copied under the Messages
// agent's program name into a program folder of its own, so that both ends run the standard peer
// checks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/model/ConnectorClient.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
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
        std::filesystem::create_directory(temp / "run");
        std::filesystem::create_directory_symlink(testing::programFolder().parent_path() / "lib",
                                                  temp / "lib");
        std::filesystem::copy_file(testing::programFolder() / "OrvellTestAgent",
                                   temp / "bin" / "OrvellMessages");
        auto verifier = std::make_shared<ProgramPeerVerifier>(
            std::map<std::string, std::string, std::less<>>{
                {std::string(OrvellIdentity::messagesBundleIdentifier), "OrvellMessages"}},
            temp / "bin", ::geteuid());
        auto reach = std::make_shared<IPCAgentReach>(
            loop, IPCOptions{temp / "run" / "orvell", std::move(verifier)});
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

}  // namespace
}  // namespace orvell::app

// OrvellMessages as its own process, copied with OrvellMessagesStandIn into a program folder of
// its own beside a stand-in of the application, with the data folders in a temporary folder:
// the stand-in database the program makes is the one the agent reads and watches.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "tests/agents/AgentTesting.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

class MessagesAgentProcessTest : public ::testing::Test {
protected:
    MessagesAgentProcessTest() {
        fs::create_directories(bin());
        fs::create_directories(root / "home");
        fs::create_directory_symlink(testing::programFolder().parent_path() / "lib", root / "lib");
        for (const char* program : {"OrvellMessages", "OrvellMessagesStandIn"}) {
            fs::copy_file(testing::programFolder() / program, bin() / program);
        }
        fs::copy_file(testing::programFolder() / "OrvellAgentTestClient", bin() / "OrvellMac");
    }

    fs::path bin() const { return root / "bin"; }
    fs::path socket() const {
        return root / "run" / "orvell" /
               (ConnectorDescriptor::messages().machServiceName + ".sock");
    }

    // Runs the stand-in program; answers its exit status.
    std::optional<int> standIn(const std::vector<std::string>& arguments) {
        ChildProcess program(bin() / "OrvellMessagesStandIn", arguments);
        program.readRemainingLines();
        return program.wait();
    }

    testing::TemporaryFolder temp;
    fs::path root = fs::canonical(temp.path());
    testing::ScopedEnvironment homeVariable{"HOME", (root / "home").string()};
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (root / "data").string()};
    testing::ScopedEnvironment config{"XDG_CONFIG_HOME", (root / "config").string()};
    testing::ScopedEnvironment state{"XDG_STATE_HOME", (root / "state").string()};
    testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR",
                                       testing::privateFolder(root / "run").string()};
};

TEST_F(MessagesAgentProcessTest, ReportsAMessageTheStandInReceivesToAConnectedApplication) {
    ASSERT_EQ(standIn({"create", "--sample"}), 0);
    ChildProcess agent(bin() / "OrvellMessages", {});
    ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket()); }));

    // Rules that let the app see every direct chat, a replay that starts the agent's scans from
    // the newest message (as the application's does when it connects), then a wait for the event
    // the received message raises.
    const std::string policies =
        R"(policies={"connector":"messages","agents":[{"agentId":"app","name":"App",)"
        R"("access":"READ","rules":{"chats":{"mode":"ALL_DIRECT","chatIds":[]},)"
        R"("windowDays":null}}]})";
    ChildProcess app(bin() / "OrvellMac", {ConnectorDescriptor::messages().bundleIdentifier,
                                           policies, "replay", "permission=PHOTOS", "wait"});
    ASSERT_TRUE(app.waitForLine("reply GRANTED"));
    ASSERT_EQ(standIn({"receive", "+15550123", "are you there?"}), 0);
    std::optional<std::string> event;
    while (const std::optional<std::string> line = app.readLine()) {
        if (line->rfind("event ", 0) == 0) {
            event = line->substr(6);
            break;
        }
    }
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(ConnectorPayload::decode<EventFrame>(*event).name, "message.received");

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace orvell

// An agent program against a program of the same user that passes for the application: the test
// agent, copied as OrvellNotes, with the standard peer check and, beside it, a copy of the test
// peer as the genuine application OrvellMac.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/IPCSocketFolder.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

class AgentPeerTrustProcessTest : public ::testing::Test {
protected:
    AgentPeerTrustProcessTest() {
        // bin/ holds the agent and the application under their product names; lib/ beside it is
        // the build's, where the programs look for their libraries.
        fs::create_directories(temp / "bin");
        fs::create_directory_symlink(testing::programFolder().parent_path() / "lib", temp / "lib");
        fs::copy_file(testing::programFolder() / "OrvellTestAgent", temp / "bin" / "OrvellNotes");
        fs::copy_file(testing::programFolder() / "OrvellIPCTestPeer", application());
    }

    fs::path application() const { return temp / "bin" / "OrvellMac"; }
    fs::path socketFolder() const { return temp / "run" / "orvell"; }
    std::string service() const { return std::string(OrvellIdentity::notesBundleIdentifier); }

    testing::TemporaryFolder temp;
    testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR",
                                       testing::privateFolder(temp / "run").string()};
};

TEST_F(AgentPeerTrustProcessTest, ACallWrittenBeforeTheWriterBecameTheApplicationIsRefused) {
    ChildProcess agent(temp / "bin" / "OrvellNotes", {});
    ASSERT_TRUE(agent.waitForLine("ready"));

    // While the agent can't look, the intruder connects, writes a whole call and becomes the
    // genuine application in the same pid, holding the connection.
    ASSERT_EQ(::kill(agent.pid(), SIGSTOP), 0);
    ChildProcess intruder(
        testing::programFolder() / "OrvellIPCIntruder",
        {"connect-write-exec", IPCSocketFolder::socketPath(socketFolder(), service()).string(),
         application().string(), "watch"});
    const bool holding = intruder.waitForLine("holding");
    ASSERT_EQ(::kill(agent.pid(), SIGCONT), 0);
    ASSERT_TRUE(holding);

    std::vector<std::string> lines;
    while (auto line = intruder.readLine()) {
        lines.push_back(*line);
        if (*line == "closed" || *line == "read reply") {
            break;
        }
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "closed") << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "read reply"), 0);

    // The application itself is still served.
    const std::string notes(OrvellIdentity::notesBundleIdentifier);
    ChildProcess genuine(application(), {"--folder", socketFolder().string(), "--program",
                                         notes + "=OrvellNotes", "connect", service(), notes});
    const std::vector<std::string> answered = genuine.readRemainingLines();
    ASSERT_EQ(answered.size(), 1u) << ::testing::PrintToString(answered);
    EXPECT_TRUE(answered[0].starts_with("reply ")) << answered[0];
    EXPECT_EQ(genuine.wait(), 0);
}

}  // namespace
}  // namespace orvell

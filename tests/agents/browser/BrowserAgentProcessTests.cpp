// The Browser agent as programs: copies of OrvellBrowser and of the test application (as
// OrvellMac) in a program folder of their own, with the person's folders in a temporary folder,
// and the test playing the browser on the native-messaging host's pipes.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/ConnectorEndpoint.hpp"
#include "connectors/browser/ChromeNativeHost.hpp"
#include "connectors/browser/ChromeNativeHostInstaller.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/policy/BrowserRules.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/IPCSocketFolder.hpp"
#include "tests/agents/AgentTesting.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::testing {
namespace {

namespace fs = std::filesystem;
using browser::ChromeNativeHost;

class BrowserAgentProcessTest : public ::testing::Test {
protected:
    BrowserAgentProcessTest() {
        fs::create_directories(programs());
        // lib/ beside bin/ is the build's, where the programs look for their libraries.
        fs::create_directory_symlink(programFolder().parent_path() / "lib", temp / "lib");
        fs::copy_file(programFolder() / "OrvellBrowser", programs() / "OrvellBrowser");
        fs::copy_file(programFolder() / "OrvellBrowserTestApp", programs() / "OrvellMac");
        for (const char* folder : {"home", "config", "data", "state", "runtime"}) {
            fs::create_directories(temp / folder);
        }
        fs::permissions(temp / "runtime", fs::perms::owner_all);
        options.environment = {"HOME=" + (temp / "home").string(),
                               "XDG_CONFIG_HOME=" + config().string(),
                               "XDG_DATA_HOME=" + (temp / "data").string(),
                               "XDG_STATE_HOME=" + (temp / "state").string(),
                               "XDG_RUNTIME_DIR=" + (temp / "runtime").string()};
    }

    fs::path programs() const { return temp / "bin"; }
    fs::path config() const { return temp / "config"; }
    fs::path socketOf(std::string_view service) const {
        return IPCSocketFolder::socketPath(temp / "runtime" / "orvell", service);
    }

    std::unique_ptr<ChildProcess> start(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        bool writableInput, bool mergeError = false) {
        ChildProcess::Options given = options;
        given.writableInput = writableInput;
        given.mergeError = mergeError;
        return std::make_unique<ChildProcess>(programs() / program, arguments, given);
    }

    // The next native-messaging message the host writes.
    static std::optional<std::string> readMessage(ChildProcess& host) {
        const std::optional<std::string> header = host.readBytes(4);
        if (!header) {
            return std::nullopt;
        }
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) {
            length = (length << 8) | static_cast<unsigned char>((*header)[i]);
        }
        return host.readBytes(length);
    }

    TemporaryFolder temp;
    ChildProcess::Options options;
};

TEST_F(BrowserAgentProcessTest, TheHostRefusesAnyOtherOrigin) {
    auto host = start("OrvellBrowser", {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                      true, true);
    EXPECT_TRUE(host->waitForLine("Orvell Browser answers only the Orvell extension."));
    EXPECT_EQ(host->wait(), 1);
    // Nothing of the agent was built.
    EXPECT_FALSE(fs::exists(socketOf(ConnectorDescriptor::browser().machServiceName)));
}

TEST_F(BrowserAgentProcessTest, TheHostRelaysBetweenTheBrowserAndTheAgent) {
    fs::create_directories(config() / "chromium");
    auto agent = start("OrvellBrowser", {}, false);
    ASSERT_TRUE(eventually([&] {
        return fs::exists(socketOf(ConnectorDescriptor::browser().machServiceName)) &&
               fs::exists(socketOf(OrvellIdentity::browserBridgeServiceName));
    }));
    // The agent named its own program in the browser's manifest.
    EXPECT_EQ(browser::ChromeNativeHostInstaller::installed((programs() / "OrvellBrowser").string(),
                                                            config()),
              std::vector<std::string>{"chromium"});

    auto app = start("OrvellMac", {}, true);
    ASSERT_TRUE(app->waitForLine("ready"));
    BrowserRules rules;
    rules.sites.mode = BrowserSitesMode::all;
    rules.tabs = BrowserTabsMode::all;
    ConnectorPoliciesFrame<BrowserRules> frame{ConnectorID::browser, {}};
    frame.agents.push_back(AgentPolicy<BrowserRules>{"app", "App", AccessLevel::write, rules});
    ASSERT_TRUE(app->writeInput("policies " + ConnectorPayload::encode(frame) + "\n"));
    ASSERT_TRUE(app->waitForLine("policies done"));

    auto host = start("OrvellBrowser", {std::string(ChromeNativeHost::allowedOrigin)}, true);
    ASSERT_TRUE(host->writeInput(ChromeNativeHost::frame(R"({"type":"hello","version":"1.0"})")));
    const std::optional<std::string> welcome = readMessage(*host);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(decodeJson<browser::HostMessage>(*welcome).type, "welcome");
    int changes = 0;
    // Chrome's first poll makes it connected, and the application hears of the change: until
    // the manifest says so, each change notice is a reason to ask again.
    for (;;) {
        ASSERT_TRUE(app->writeInput("manifest\n"));
        std::optional<std::string> line;
        do {
            line = app->readLine();
            changes += line == "changed" ? 1 : 0;
        } while (line && line->rfind("manifest ", 0) != 0);
        ASSERT_TRUE(line);
        if (ConnectorPayload::decode<ConnectorManifest>(line->substr(9)).state ==
            ConnectorState::ready) {
            break;
        }
        ASSERT_TRUE(app->waitForLine("changed"));
        ++changes;
    }

    ASSERT_TRUE(
        app->writeInput(R"(call {"id":"c1","connector":"browser","tool":"open_page","arguments":)"
                        R"({"url":"https://example.com/","browser":"CHROME"},)"
                        R"("agent":{"agentId":"app","name":"App"},"deadlineMilliseconds":30000})"
                        "\n"));
    const std::optional<std::string> message = readMessage(*host);
    ASSERT_TRUE(message);
    const auto command = decodeJson<browser::HostMessage>(*message);
    ASSERT_EQ(command.type, "command");
    ASSERT_TRUE(command.command);
    EXPECT_EQ(command.command->action, "open_page");
    const std::string tab =
        R"({"tabId":7,"windowId":1,"active":true,"incognito":false,"url":"https://example.com/",)"
        R"("title":"Example"})";
    ASSERT_TRUE(host->writeInput(ChromeNativeHost::frame(
        R"({"type":"result","result":{"commandId":")" + command.command->commandId +
        R"(","ok":true,"value":)" + tab + "}}")));
    std::optional<std::string> line;
    do {
        line = app->readLine();
        changes += line == "changed" ? 1 : 0;
    } while (line && line->rfind("result ", 0) != 0);
    ASSERT_TRUE(line);
    const auto result = ConnectorPayload::decode<ResultFrame>(line->substr(7));
    EXPECT_EQ(result.id, "c1");
    ASSERT_NE(result.outcome.ifSuccess(), nullptr) << *line;

    host->closeInput();
    EXPECT_EQ(host->wait(), 0);
    app->closeInput();
    for (const std::string& rest : app->readRemainingLines()) {
        changes += rest == "changed" ? 1 : 0;
    }
    // Chrome arrived after the policies were in place, and the application heard of it.
    EXPECT_GE(changes, 1);
    EXPECT_EQ(app->wait(), 0);
}

}  // namespace
}  // namespace orvell::testing

#pragma once

// AppModelHarness: the application model on a ManualLoop with every piece of the system faked:
// one FakeAgent per connector, fake sockets, HTTP, sign-in sessions, login items, power, sleep,
// updates and web view, and recording workspace, system settings, approval panel and
// activation. Defaults, keychain and Application Support live in a temporary folder.
//
//   AppModelHarness h;
//   OrvellAppModel& model = h.started();   // made, started, its start task done
//
// The folder picker answers cancel at once unless a test scripts it.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/OrvellAppModel.hpp"
#include "platform/files/KeychainStore.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "platform/runtime/OneShot.hpp"
#include "tests/support/FakeAgent.hpp"
#include "tests/support/FakeHttpClient.hpp"
#include "tests/support/FakeLoginItems.hpp"
#include "tests/support/FakePowerAssertions.hpp"
#include "tests/support/FakeSleepNotifications.hpp"
#include "tests/support/FakeUpdateFramework.hpp"
#include "tests/support/FakeWebAuthSession.hpp"
#include "tests/support/FakeWebSocket.hpp"
#include "tests/support/FakeWebView.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::testing {

// A connector manifest's JSON with no tools or events.
std::string manifestJson(std::string_view id, std::string_view state = "READY",
                         std::string_view permissions = "");

// Knows one application at most: the web browser, while `webBrowser` is set.
class FakeApplications final : public ApplicationWorkspace {
public:
    std::optional<std::string> applicationToOpen(std::string_view url) const override;
    std::optional<ApplicationBundle> bundle(std::string_view location) const override;

    std::optional<ApplicationBundle> webBrowser;
};

// Notes every request ("url <url>", "folder <path>", "reveal <path>", "app <id>"); everything
// but an application opens.
class RecordingWorkspace final : public Workspace {
public:
    bool openURL(std::string_view url) override;
    bool openFolder(const std::filesystem::path& folder) override;
    bool reveal(const std::filesystem::path& item) override;
    bool openApplication(std::string_view bundleIdentifier) override;

    std::vector<std::string> opened;
};

// Notes every request ("pane <KIND>", "login items", "extension <id>"); answers `answer`.
class RecordingSystemSettings final : public SystemSettings {
public:
    bool openPrivacyPane(PermissionKind kind) override;
    bool openLoginItems() override;
    bool openBrowserExtensionSettings(std::string_view extensionId) override;

    std::vector<std::string> opened;
    bool answer = false;
};

// Answers cancel at once until told otherwise: `answerAfter` answers the next pickings after a
// delay of virtual time; `holdOpen` keeps them open until the test gives `held` an answer.
class ScriptedFolderPicker final : public app::FolderPicker {
public:
    explicit ScriptedFolderPicker(ManualLoop& loop) : loop_(loop) {}

    Task<std::optional<std::filesystem::path>> chooseFolder(const Settings& settings) override;

    void answerAfter(MainLoop::Duration delay, std::optional<std::filesystem::path> folder);
    void holdOpen() { holding_ = true; }

    // The settings of every picking, in order.
    std::vector<Settings> asked;
    // The answer of the last picking held open.
    OneShot<std::optional<std::filesystem::path>> held;

private:
    ManualLoop& loop_;
    MainLoop::Duration delay_{};
    std::optional<std::filesystem::path> answer_;
    bool holding_ = false;
};

class RecordingPanel final : public app::SendApprovalPanel {
public:
    void show(std::shared_ptr<app::SendApprovalViewModel> viewModel,
              std::function<void(bool)> decide) override;
    void close() override;

    std::shared_ptr<app::SendApprovalViewModel> shown;
    std::function<void(bool)> decide;
    int shows = 0;
    int closes = 0;
};

class RecordingActivation final : public app::ApplicationActivation {
public:
    void activate() override { ++activations; }
    void setPolicy(Policy p) override { policy = p; }
    int activations = 0;
    std::optional<Policy> policy;
};

// One fake agent per connector.
class RoutingReach final : public app::AgentReach {
public:
    std::map<ConnectorID, std::shared_ptr<FakeAgent>> agents;
    std::shared_ptr<app::AgentChannel> open(const ConnectorDescriptor& descriptor,
                                            std::shared_ptr<OVConnectorClientXPCProtocol> endpoint,
                                            app::AgentChannelHandlers handlers) override;
};

struct AppModelHarness {
    TemporaryFolder folder;
    ManualLoop loop;
    UserDefaults defaults{folder / "defaults.json"};
    KeychainStore keychain{folder / "keychain.json"};
    app::BundleInformation bundle{
        JSONObject{{"CFBundleIdentifier", JSONValue("com.quillon.Orvell.Mac")},
                   {"CFBundleShortVersionString", JSONValue("1.2")},
                   {"CFBundleVersion", JSONValue("12")}}};
    std::vector<std::string> arguments{"OrvellMac", "--no-helpers"};
    std::shared_ptr<FakeWebSocketSession> sockets = std::make_shared<FakeWebSocketSession>();
    FakeHttpClient http;
    FakeWebAuthSessions auth;
    FakeLoginItems loginItems;
    FakePowerAssertions power;
    std::shared_ptr<FakeSleepNotifications> sleep = std::make_shared<FakeSleepNotifications>();
    FakeApplications applications;
    RecordingWorkspace workspace;
    app::MemoryPasteboard pasteboard;
    ScriptedFolderPicker picker{loop};
    RecordingSystemSettings systemSettings;
    app::SetupEnvironment environment{
        defaults,       applications, workspace,          pasteboard,    picker,
        systemSettings, std::nullopt, folder / "support", folder / "bin"};
    FakeUpdateFramework updates;
    std::shared_ptr<FakeWebView> webView = std::make_shared<FakeWebView>();
    RecordingPanel panel;
    RecordingActivation activation;
    std::shared_ptr<RoutingReach> reach = std::make_shared<RoutingReach>();
    UniqueFunction<void(bool)> network;
    UniqueFunction<void()> wake;
    int terminations = 0;
    std::unique_ptr<app::AppPlatform> platform;
    std::shared_ptr<app::OrvellAppModel> model;

    AppModelHarness();
    ~AppModelHarness();
    AppModelHarness(const AppModelHarness&) = delete;
    AppModelHarness& operator=(const AppModelHarness&) = delete;

    FakeAgent& agent(ConnectorID id) { return *reach->agents.at(id); }

    // Wanted and set up once, as the person left it.
    void turnedOn(const ConnectorDescriptor& d, bool on = true);
    void storeCredentials(std::string label = "pat@example.com");

    app::OrvellAppModel& make();
    // Made, started, its start task done.
    app::OrvellAppModel& started();

    FakeWebSocket& socket() { return sockets->last(); }
    std::vector<MacFrame> sent(std::size_t socketIndex);
    std::vector<MacFrame> sent() { return sent(sockets->sockets.size() - 1); }
    std::vector<MacFrame> sentOf(MacFrame::Kind kind);
    void welcome(std::map<std::string, std::string> lastEventId = {},
                 std::string label = "pat@example.com");
    // Ends the current socket the way the service would.
    void end(std::optional<std::uint16_t> code, std::optional<unsigned> status = std::nullopt,
             std::optional<std::string> reason = std::nullopt);
    std::vector<std::string> selectors(ConnectorID id);
    std::vector<std::string> activityTexts();
};

}  // namespace orvell::testing

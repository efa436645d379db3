#pragma once
// OrvellAppModel: the application's one model object. It owns every service of the application
// (server configuration, credential store, account client, device connection, connector slots,
// activity feed, updater, keep-awake, sleep watcher, sent-message log and the window view
// models) and decides when each acts: it keeps the device connection up while the computer is
// signed in, relays each call to the connector agent that owns it and the result back, pushes
// each connector's rules to its agent, forwards connector events, and tells the service in hello
// what the connectors offer.
//
// Made with `make`; everything runs on the platform's main loop. Every callback the model hands
// out (agent endpoints, device connection, sleep watcher, wake and network watchers, view
// models) holds it weakly and does nothing once it is gone; its tasks end with it. Log lines go
// to category "app" and never hold a URL, token or frame text.
//
// The source files follow the model's parts: OrvellAppModel.cpp (creation, start, windows),
// OrvellAppModelRelay.cpp (frames, calls, events, hello), OrvellAppModelLifecycle.cpp (the
// connection's life, sleep, wake, network, sign-out), OrvellAppModelConnectors.cpp (connectors
// on and off, approvals, sent messages) and OrvellAppModelChecks.cpp (application checks).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/AccountViewModels.hpp"
#include "app/model/ActivityFeed.hpp"
#include "app/model/AppPlatform.hpp"
#include "app/model/AppUpdater.hpp"
#include "app/model/AppWindow.hpp"
#include "app/model/ConnectionEnd.hpp"
#include "app/model/ConnectionState.hpp"
#include "app/model/ConnectorSlot.hpp"
#include "app/model/DeviceConnection.hpp"
#include "app/model/DeviceCredentialStore.hpp"
#include "app/model/DiagnosticsViewModel.hpp"
#include "app/model/KeepAwake.hpp"
#include "app/model/OrvellAccountClient.hpp"
#include "app/model/SentMessageLog.hpp"
#include "app/model/ServerConfiguration.hpp"
#include "app/model/ShareableApp.hpp"
#include "app/model/SystemSleepWatcher.hpp"
#include "app/model/WebWindowHost.hpp"
#include "app/model/WebWindowViewModel.hpp"
#include "kit/protocol/frames/MacFrame.hpp"
#include "kit/protocol/frames/WorkerFrame.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/Observable.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell::app {

class OrvellAppModel;

// What the agents' endpoints and the view models hold instead of the model: a weak reference,
// set at the end of creation, read only on the main loop.
struct ConnectorRelay {
    std::weak_ptr<OrvellAppModel> model;
};

class OrvellAppModel final : public WebWindowHost,
                             public std::enable_shared_from_this<OrvellAppModel> {
public:
    static constexpr std::string_view kUnregisterHelperOption = "--unregister-helper";
    static constexpr std::string_view kPausedAllKey = "OrvellPausedAll";
    static constexpr std::string_view kNetworkQueueLabel = "com.quillon.Orvell.Mac.network";
    static constexpr std::chrono::seconds kReplacedWait{60};
    static constexpr std::chrono::milliseconds kSleepFrameDeadline{1500};
    static constexpr std::chrono::seconds kQuietAfter{120};
    static constexpr std::chrono::seconds kPoliciesTimeout{10};
    static constexpr std::chrono::seconds kReplayTimeout{30};

    static constexpr std::string_view kAsleepText = "Asleep";
    static constexpr std::string_view kNoNetworkText = "No network";
    static constexpr std::string_view kReplacedText = "Another connection from this Mac took over";
    static constexpr std::string_view kUnauthorizedText = "Orvell signed this Mac out";
    static constexpr std::string_view kDisconnectedText = "This Mac was disconnected on the web";
    static constexpr std::string_view kSendTimedOutText =
        "A send waited too long for you and wasn't sent";
    // Follows the agent's name ("Orvell Messages").
    static constexpr std::string_view kSendWithdrawnText =
        " stopped before you answered; the message wasn't sent";

    // Creation: builds every service in order, removes "OrvellPausedAll" and signs the computer
    // in from stored credentials. Contacts no agent and opens no socket. `platform` outlives the
    // model.
    static std::shared_ptr<OrvellAppModel> make(AppPlatform& platform);
    ~OrvellAppModel() override;
    OrvellAppModel(const OrvellAppModel&) = delete;
    OrvellAppModel& operator=(const OrvellAppModel&) = delete;

    // ---- state the views read ----
    const ServerConfiguration& server() const { return server_; }
    const AccountState& account() const { return account_.get(); }
    // Stores the state (observers hear only of a change) and, on every set, tells keep-awake
    // whether the computer is signed in.
    void setAccount(AccountState state);
    [[nodiscard]] Observation observeAccount(Observable<AccountState>::Listener listener) {
        return account_.observe(std::move(listener));
    }
    const ConnectionStatus& connection() const { return connection_.get(); }
    [[nodiscard]] Observation observeConnection(Observable<ConnectionStatus>::Listener listener) {
        return connection_.observe(std::move(listener));
    }
    Observable<std::optional<std::string>> signInError;
    const std::vector<std::shared_ptr<ConnectorSlot>>& slots() const { return slots_; }
    ActivityFeed& activity() { return activity_; }
    AppUpdater& updater() { return *updater_; }
    KeepAwake& keepAwake() { return keepAwake_; }
    DiagnosticsViewModel& diagnostics() { return *diagnostics_; }
    SentMessagesViewModel& sentMessages() { return sentMessages_; }
    AccountSetupViewModel& accountSetup() override { return *accountSetup_; }
    WebWindowViewModel& webWindow() { return *webWindow_; }
    Observable<std::shared_ptr<SendApprovalViewModel>> pendingApproval;
    DeviceConnection& deviceConnection() { return *deviceConnection_; }
    const DeviceCredentialStore& credentialStore() const { return credentialStore_; }
    OrvellAccountClient& accountClient() { return *accountClient_; }
    SystemSleepWatcher& sleepWatcher() { return *sleepWatcher_; }
    const SentMessageLog& sentLog() const { return sentLog_; }
    std::int64_t reconnectAttempt() const { return reconnectAttempt_; }
    // Whether a reconnect wait is pending.
    bool hasPendingReconnect() const { return reconnectPending_; }
    bool networkReachable() const { return networkReachable_; }
    bool started() const { return started_; }
    std::optional<MainLoop::TimePoint> lastCallAt() const { return lastCallAt_; }
    const std::optional<std::string>& appleAccount() const { return appleAccount_; }
    const std::set<AppWindow>& openWindows() const { return openWindows_; }

    // Opens a window; installed by the views before start. None until then: no window opens.
    std::function<void(AppWindow)> windowOpener;

    // ---- creation and start ----
    // Once per launch; later calls do nothing. With "--unregister-helper" it unregisters every
    // agent and asks the application to quit; otherwise it wires the callbacks, registers the
    // agents, restarts them after a new build, starts the updater and the observers, loads the
    // sent messages and starts the start task (refresh, connect, setup document, main window).
    void start();
    // Restarts the enabled agents when the build changed since the last launch.
    Task<void> checkBuild();
    void windowDidOpen(AppWindow window);
    void windowDidClose(AppWindow window);
    std::shared_ptr<ConnectorSlot> slot(ConnectorID id) override;

    // ---- frames and the relay ----
    void handleFrame(WorkerFrame frame);
    Task<void> pushPolicies(ConnectorPoliciesFrame<> frame, std::shared_ptr<ConnectorSlot> slot);
    Task<void> relayCall(CallFrame call);
    // From any agent's endpoint; forwards the event once connected and its connector is on.
    void connectorEmittedEvent(EventFrame event);
    void sendHello() override;
    std::vector<ConnectorManifest> helloConnectors() const;
    bool isQuiet() const;

    // ---- the connection's life ----
    void connect();
    void connectionOpened();
    void connectionEnded(ConnectionEnd end);
    void scheduleReconnect(MainLoop::Duration delay);
    void willSleep(SystemSleepWatcher::AllowSleep allow);
    void didWake();
    void networkChanged(bool satisfied);
    // The local sign-out: closes the socket, removes the credentials, forgets the pushed rules,
    // the setup document and the account page, and shows `text` as the status.
    void forgetDevice(std::optional<std::string> text);
    Task<void> signOut() override;
    // Signs the computer in through the browser, once at a time; a failure other than the
    // person's cancel leaves its text in `signInError`.
    Task<void> signIn();
    // A link from outside: setUp and switchOn open the account page and, when signed in, the
    // connector's setup; open opens the page; anything else is only logged.
    void handleLink(std::string_view url);

    // ---- connectors ----
    bool needsSetup() const override;
    void turnOn(ConnectorID id) override;
    void turnOff(ConnectorID id) override;
    Task<bool> setUpConnector(ConnectorID id) override;
    void finishTurningOn(ConnectorID id) override;
    Task<void> refreshAppleAccount();
    Task<void> connectorChanged(ConnectorID id);
    Task<void> connectorRestarted(ConnectorID id);
    Task<void> refreshAllSlots();
    Task<void> resumeSending(ConnectorID id, std::string agentId);
    // The account's capability name, the default browser's name for the browser connector
    // ("Safari" when none is known), else the connector's display name.
    std::string appName(const ShareableApp& app) const;
    // The account capabilities to reconnect, then the connectors whose setup needs the person.
    std::vector<ShareableApp> appsNeedingYou() const;
    std::optional<std::string> needsYouLine() const;
    // Calls `listener` once each time `needsSetup()`, `appsNeedingYou()` or `needsYouLine()`
    // change.
    [[nodiscard]] Observation observeAttention(std::function<void()> listener);
    void openSetup(const ShareableApp& app);
    void activate() override;
    // Starts `task` among the model's own tasks, which end with the model: a view's action that
    // awaits an operation of the model or of a view model it owns (the folder picker, a
    // permission request) starts here, so nothing it holds is touched once the model is gone.
    TaskHandle spawnTask(Task<void> task) { return tasks_.spawn(std::move(task)); }

    // ---- send approvals and sent messages ----
    // A request of the agent of `from`; it is withdrawn when that agent's connection is lost,
    // since the answer can no longer reach it.
    void approvalRequested(SendApprovalRequest request, UniqueFunction<void(bool)> answer,
                           ConnectorID from = ConnectorID::messages);
    void decideSend(bool approved, const std::shared_ptr<SendApprovalViewModel>& viewModel);
    void connectorSent(SentMessageRecord record);

    // ---- application checks ----
    std::vector<DiagnosticCheck> appChecks() const;
    std::vector<DiagnosticCheck> agentChecks(const ConnectorSlot& slot) const;
    // The "connected" check's detail for a status.
    std::string connectionText(const ConnectionStatus& status) const;

private:
    explicit OrvellAppModel(AppPlatform& platform);
    // Creation's last steps, which need the model's own weak reference.
    void finishCreation();
    static Task<void> refreshThrough(std::shared_ptr<ConnectorRelay> relay);
    void startObservers();
    Task<void> startTask();
    Task<void> reconnectAfter(MainLoop::Duration delay);
    Task<void> approvalDeadline(std::shared_ptr<SendApprovalViewModel> viewModel);
    // Closes the request shown for `id`'s agent, which went away before the person answered.
    void withdrawApproval(ConnectorID id);
    void cancelReconnect();
    // Runs `work` on the main loop with the model, unless the model is gone by then.
    void postToModel(std::function<void(OrvellAppModel&)> work);
    // What needs the person, as the menu shows it.
    struct Attention {
        bool needsSetup = true;
        std::vector<ShareableApp> apps;
        std::optional<std::string> line;
        bool operator==(const Attention&) const = default;
    };
    Attention attention() const;
    void watchAttention();
    bool hasArgument(std::string_view option) const;

    AppPlatform platform_;
    Logger log_;
    ServerConfiguration server_;
    Observable<AccountState> account_;
    Observable<ConnectionStatus> connection_;
    std::vector<std::shared_ptr<ConnectorSlot>> slots_;
    ActivityFeed activity_;
    std::unique_ptr<AppUpdater> updater_;
    KeepAwake keepAwake_;
    std::unique_ptr<DiagnosticsViewModel> diagnostics_;
    SentMessagesViewModel sentMessages_;
    std::unique_ptr<AccountSetupViewModel> accountSetup_;
    std::shared_ptr<WebWindowViewModel> webWindow_;
    std::set<AppWindow> openWindows_;
    DeviceCredentialStore credentialStore_;
    std::unique_ptr<OrvellAccountClient> accountClient_;
    std::shared_ptr<DeviceConnection> deviceConnection_;
    std::unique_ptr<SystemSleepWatcher> sleepWatcher_;
    SentMessageLog sentLog_;
    std::shared_ptr<ConnectorRelay> relay_;
    // Whose agent asked for the pending approval.
    std::optional<ConnectorID> pendingApprovalFrom_;
    std::int64_t reconnectAttempt_ = 0;
    TaskHandle reconnectTask_;
    bool reconnectPending_ = false;
    std::shared_ptr<void> pathMonitor_;
    bool networkReachable_ = true;
    std::vector<std::shared_ptr<void>> observers_;
    std::vector<Observation> observations_;
    bool started_ = false;
    std::optional<MainLoop::TimePoint> lastCallAt_;
    std::optional<std::string> appleAccount_;
    Observable<Attention> attention_;
    // Before `attention_` is gone, nothing tells it any more.
    std::vector<Observation> attentionInputs_;
    // Last: destroyed first, so no task of the model runs on while its members go.
    TaskScope tasks_;
};

}  // namespace orvell::app

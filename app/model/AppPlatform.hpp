#pragma once
// AppPlatform: the pieces of the system the application model uses, in one place, so the program
// hands it the Linux pieces and tests hand it fakes. Every reference outlives the model; the
// model never reaches the system by any other way.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/model/AccountViewModels.hpp"
#include "app/model/BundleInformation.hpp"
#include "app/model/ConnectorClient.hpp"
#include "app/model/SetupViewModel.hpp"
#include "platform/auth/WebAuthSession.hpp"
#include "platform/files/KeychainStore.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/ipc/PeerVerifier.hpp"
#include "platform/loginitems/LoginItems.hpp"
#include "platform/net/HttpClient.hpp"
#include "platform/net/WebSocketClient.hpp"
#include "platform/power/PowerAssertions.hpp"
#include "platform/power/SleepNotifications.hpp"
#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/UniqueFunction.hpp"
#include "platform/updates/UpdateFramework.hpp"
#include "platform/web/WebView.hpp"
#include "platform/workspace/Workspace.hpp"

namespace orvell::app {

// The floating panel that asks the person to approve one outgoing message. Showing a panel
// replaces the one shown; `decide` is the model's answer to the person's choice.
class SendApprovalPanel {
public:
    virtual ~SendApprovalPanel() = default;
    virtual void show(std::shared_ptr<SendApprovalViewModel> viewModel,
                      std::function<void(bool send)> decide) = 0;
    virtual void close() = 0;
};

// Bringing the application forward, and whether it shows as a regular application (with its
// windows and menus) or as an accessory of the menu bar.
class ApplicationActivation {
public:
    enum class Policy { regular, accessory };
    virtual ~ApplicationActivation() = default;
    virtual void activate() = 0;
    virtual void setPolicy(Policy policy) = 0;
};

struct AppPlatform {
    MainLoop& loop;
    UserDefaults& defaults;
    KeychainStore& keychain;
    const BundleInformation& bundle;
    // The process's arguments, the program first.
    std::vector<std::string> arguments;
    // Makes the device connection's sockets.
    std::shared_ptr<WebSocketSession> webSockets;
    HttpClient& http;
    WebAuthSessionFactory& webAuthSessions;
    // Checks the agents at the other end of every connector connection.
    std::shared_ptr<const PeerVerifier> peerVerifier;
    // How the connector clients reach their agents; the IPC layer with `peerVerifier` when null.
    std::shared_ptr<AgentReach> agents;
    LoginItems& loginItems;
    // What the connectors' setup panels use of the system; its defaults are `defaults`, and the
    // sent-message log lives in its Application Support folder.
    SetupEnvironment& setupEnvironment;
    UpdateFramework& updates;
    PowerAssertions& powerAssertions;
    std::shared_ptr<SleepNotifications> sleepNotifications;
    // Starts watching the network path; the handler gets whether the path is satisfied, on the
    // watcher's own thread. Watching stops when the answer is destroyed.
    std::function<std::shared_ptr<void>(UniqueFunction<void(bool satisfied)>)> watchNetwork;
    // Calls the action on the main loop each time the system has woken; stops when the answer
    // is destroyed.
    std::function<std::shared_ptr<void>(UniqueFunction<void()>)> watchWake;
    Workspace& workspace;
    std::shared_ptr<WebView> webView;
    SendApprovalPanel& approvalPanel;
    ApplicationActivation& activation;
    // Asks the application to quit.
    std::function<void()> terminate;
};

}  // namespace orvell::app

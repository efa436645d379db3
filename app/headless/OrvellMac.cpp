// OrvellMac: the Orvell application of this computer, without windows. It keeps the device
// connection to the Orvell web service, runs the connector agents (the registered ones whose
// programs are beside it) and relays calls between the two, printing one line for each change
// of the connection and of the account and for each new activity entry. Send approvals are
// asked on the terminal when standard input is one.
//
//   OrvellMac [--local] [--no-helpers] [--unregister-helper] [--sign-in]
//
// --local: the development service on http://127.0.0.1:8795. --no-helpers: neither register nor
// start the agents. --unregister-helper: unregister every agent and quit. --sign-in: when this
// computer is signed out at start, sign in (through the loopback session, so only a service on
// this computer can grant it). SIGINT and SIGTERM stop the agents and exit 0.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/headless/HeadlessReport.hpp"
#include "app/headless/TerminalApprovalPanel.hpp"
#include "app/model/HelperRegistration.hpp"
#include "app/model/OrvellAppModel.hpp"
#include "platform/auth/WebAuthSession.hpp"
#include "platform/desktop/FreedesktopWorkspace.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/KeychainStore.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/ipc/PeerVerifier.hpp"
#include "platform/loginitems/SupervisedLoginItems.hpp"
#include "platform/net/HttpClient.hpp"
#include "platform/net/NetworkMonitor.hpp"
#include "platform/net/WebSocketClient.hpp"
#include "platform/power/PowerAssertions.hpp"
#include "platform/power/SleepNotifications.hpp"
#include "platform/process/ProcessStartup.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "platform/runtime/Task.hpp"
#include "platform/settings/SystemSettings.hpp"
#include "platform/updates/UpdateFramework.hpp"
#include "platform/web/WebView.hpp"
#include "platform/workspace/Workspace.hpp"

namespace {

using namespace orvell;
using namespace orvell::app;

constexpr std::string_view kSignInOption = "--sign-in";

const std::vector<std::string_view> kOptions{
    ServerConfiguration::kLocalOption, HelperRegistration::kNoHelpersOption,
    OrvellAppModel::kUnregisterHelperOption, kSignInOption};

// Nothing to bring forward and no dock icon without windows.
class NoActivation final : public ApplicationActivation {
public:
    void activate() override {}
    void setPolicy(Policy) override {}
};

bool has(const std::vector<std::string>& arguments, std::string_view option) {
    return std::find(arguments.begin() + 1, arguments.end(), option) != arguments.end();
}

Task<void> signInWhenSignedOut(std::weak_ptr<OrvellAppModel> weak) {
    auto model = weak.lock();
    if (!model || model->account().kind != AccountState::Kind::signedOut) {
        co_return;
    }
    Task<void> signIn = model->signIn();
    model.reset();
    co_await std::move(signIn);
}

}  // namespace

int main(int argc, char** argv) {
    orvell::prepareProcess();
    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.empty()) {
        arguments.emplace_back("OrvellMac");
    }
    for (auto argument = arguments.begin() + 1; argument != arguments.end(); ++argument) {
        if (std::find(kOptions.begin(), kOptions.end(), *argument) == kOptions.end()) {
            std::cerr << "usage: OrvellMac [--local] [--no-helpers] [--unregister-helper] "
                         "[--sign-in]\n";
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    try {
        AsioLoop loop;
        const std::filesystem::path programFolder = currentProgramFolder();
        UserDefaults& defaults = UserDefaults::standard();
        KeychainStore keychain(KeychainStore::standardLocation());
        const BundleInformation bundle = BundleInformation::main();
        BeastHttpClient http;
        LoopbackAuthSessionFactory auth(http);
        SupervisedLoginItems loginItems(loop, programFolder);
        FreedesktopWorkspace applications(FreedesktopWorkspace::settingsFromEnvironment());
        DesktopWorkspace workspace(DesktopWorkspace::Options{.applications = &applications});
        MemoryPasteboard pasteboard;
        CancellingFolderPicker picker;
        NoSystemSettings systemSettings;
        std::optional<std::filesystem::path> resources;
        if (std::error_code error;
            std::filesystem::is_directory(programFolder / "resources", error)) {
            resources = programFolder / "resources";
        }
        SetupEnvironment environment{
            defaults,     applications,   workspace, pasteboard,
            picker,       systemSettings, resources, applicationSupportFolder(),
            programFolder};
        NoUpdateFramework updates;
        LogindPowerAssertions power;
        auto sleep = std::make_shared<LogindSleepNotifications>(loop);
        TerminalApprovalPanel panel(loop, STDIN_FILENO, std::cout);
        NoActivation activation;

        AppPlatform platform{loop,
                             defaults,
                             keychain,
                             bundle,
                             arguments,
                             makeBeastWebSocketSession(),
                             http,
                             auth,
                             PeerVerifier::standard(),
                             nullptr,
                             loginItems,
                             environment,
                             updates,
                             power,
                             sleep,
                             [&loop](UniqueFunction<void(bool)> handler) -> std::shared_ptr<void> {
                                 auto monitor =
                                     std::make_shared<NetworkMonitor>(loop, std::move(handler));
                                 monitor->start();
                                 return monitor;
                             },
                             [sleep](UniqueFunction<void()> didWake) -> std::shared_ptr<void> {
                                 sleep->setDidWake(std::move(didWake));
                                 std::weak_ptr<LogindSleepNotifications> weak = sleep;
                                 return std::shared_ptr<void>(nullptr, [weak](void*) {
                                     if (auto notifications = weak.lock()) {
                                         notifications->setDidWake(nullptr);
                                     }
                                 });
                             },
                             workspace,
                             std::make_shared<HeadlessWebView>(loop),
                             panel,
                             activation,
                             [&loop] { loop.post([&loop] { loop.stop(); }); }};

        std::shared_ptr<OrvellAppModel> model = OrvellAppModel::make(platform);
        HeadlessReport report(*model, std::cout);

        boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
        signals.async_wait([&loop](const boost::system::error_code& error, int) {
            if (!error) {
                loop.stop();
            }
        });

        TaskScope tasks(loop);
        loop.post([&] {
            model->start();
            if (!has(arguments, OrvellAppModel::kUnregisterHelperOption)) {
                if (!has(arguments, HelperRegistration::kNoHelpersOption)) {
                    loginItems.startRegistered();
                }
                if (has(arguments, kSignInOption)) {
                    tasks.spawn(signInWhenSignedOut(model));
                }
            }
        });
        loop.run();

        signals.cancel();
        tasks.cancelAll();
        model.reset();
        loginItems.stopAll();
        std::cout << "Stopped" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "OrvellMac: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

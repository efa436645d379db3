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
// this computer can grant it). SIGINT and SIGTERM stop the agents and exit 0. Edits of
// defaults.json and permissions.json take effect while it runs.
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
#include <system_error>
#include <vector>

#include "app/headless/HeadlessReport.hpp"
#include "app/headless/SettingsWatcher.hpp"
#include "app/headless/TerminalApprovalPanel.hpp"
#include "app/model/HelperRegistration.hpp"
#include "app/model/OrvellAppModel.hpp"
#include "platform/auth/WebAuthSession.hpp"
#include "platform/desktop/FreedesktopWorkspace.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/InotifyFileEventSource.hpp"
#include "platform/files/KeychainStore.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/ipc/PeerVerifier.hpp"
#include "platform/logging/TerminalText.hpp"
#include "platform/loginitems/SupervisedLoginItems.hpp"
#include "platform/net/HttpClient.hpp"
#include "platform/net/NetworkMonitor.hpp"
#include "platform/net/WebSocketClient.hpp"
#include "platform/permissions/StandInPermissions.hpp"
#include "platform/power/PowerAssertions.hpp"
#include "platform/power/SleepNotifications.hpp"
#include "platform/process/CommandLine.hpp"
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

const ProgramUsage kUsage{
    "OrvellMac",
    {"[--local] [--sign-in] [--no-helpers] [--unregister-helper]"},
    "The Orvell application of this computer, without windows: it keeps the connection to the\n"
    "Orvell web service, runs the connector agents beside it and relays calls between the two,\n"
    "printing a line for each change of the connection and the account, each thing done for an\n"
    "AI app, and what each connector that is wanted but not on waits for. Send approvals are\n"
    "asked on the terminal when standard input is one.\n"
    "\n"
    "  --local              the development service on http://127.0.0.1:8795 (else the address\n"
    "                       under \"OrvellBaseURL\" in $XDG_CONFIG_HOME/Orvell/defaults.json)\n"
    "  --sign-in            sign in when signed out (only a service on this computer grants it)\n"
    "  --no-helpers         neither register nor start the agents\n"
    "  --unregister-helper  unregister every agent and quit\n"
    "\n"
    "Connectors are turned on in defaults.json (\"OrvellNotesOn\": true, ...), permissions are\n"
    "answered in $XDG_CONFIG_HOME/Orvell/permissions.json; edits of both take effect at once.\n"
    "It logs to the systemd journal (journalctl --user -t OrvellMac), and to standard error\n"
    "when that is a terminal or there is no journal.\n"};

// Where the system gives no file events: edits of the settings take effect at the next start.
class NoFileEvents final : public FileEventSource {
public:
    // A null watch is an answer the caller must handle: SettingsWatcher::start logs it and carries
    // on without live edits.
    std::unique_ptr<FileWatch> watch(const std::filesystem::path&, MainLoop&, Handler) override {
        return nullptr;
    }
};

// Failing to set up inotify costs only the live reading of settings, so the system error is
// swallowed here and doesn't end the program.
std::unique_ptr<FileEventSource> fileEventSource() {
    try {
        return std::make_unique<InotifyFileEventSource>();
    } catch (const std::system_error&) {
        return std::make_unique<NoFileEvents>();
    }
}

// Nothing to bring forward and no dock icon without windows.
class NoActivation final : public ApplicationActivation {
public:
    void activate() override {}
    void setPolicy(Policy) override {}
};

// Compares whole arguments and skips the program name. The vector must hold at least one element,
// since begin() + 1 on an empty one is undefined; main sees to that.
bool has(const std::vector<std::string>& arguments, std::string_view option) {
    return std::find(arguments.begin() + 1, arguments.end(), option) != arguments.end();
}

// Takes a weak pointer so that a sign-in still waiting for its answer doesn't keep the model alive
// once main lets go of it. An account that is signed in or already signing in is left alone.
Task<void> signInWhenSignedOut(std::weak_ptr<OrvellAppModel> weak) {
    auto model = weak.lock();
    if (!model || model->account().kind != AccountState::Kind::signedOut) {
        co_return;
    }
    Task<void> signIn = model->signIn();
    // The strong reference is needed just to make the task. Held across the wait below, it would
    // stay in the coroutine frame and delay the model's destruction at shutdown.
    model.reset();
    co_await std::move(signIn);
}

}  // namespace

int main(int argc, char** argv) {
    orvell::prepareProcess();
    const CommandLine line = CommandLine::parse(kUsage, argc, argv,
                                                {{ServerConfiguration::kLocalOption},
                                                 {HelperRegistration::kNoHelpersOption},
                                                 {OrvellAppModel::kUnregisterHelperOption},
                                                 {kSignInOption}});
    // Parsing has already decided how the program ends, so it leaves before any loop, store or
    // agent is set up.
    if (line.exitStatus) {
        return *line.exitStatus;
    }
    std::vector<std::string> arguments(argv, argv + argc);
    // argc may be 0, which leaves the vector empty; a name is put in so that the search in has()
    // starts at a valid place.
    if (arguments.empty()) {
        arguments.emplace_back("OrvellMac");
    }
    const bool unregistering = has(arguments, OrvellAppModel::kUnregisterHelperOption);
    // Writing to a socket or pipe whose other end has closed then fails with EPIPE, which the
    // writer can handle, where the default action would kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // Locals are destroyed in reverse order, so the loop, declared first, outlives the objects
        // below that keep a reference to it. Keep new loop users after this line.
        AsioLoop loop;
        const std::filesystem::path programFolder = currentProgramFolder();
        UserDefaults& defaults = UserDefaults::standard();
        KeychainStore keychain(KeychainStore::standardLocation());
        const BundleInformation bundle = BundleInformation::main();
        BeastHttpClient http;
        LoopbackAuthSessionFactory auth(http);
        SupervisedLoginItems loginItems(loop, programFolder);
        // The workspace is given a pointer to this object, so it must be declared before the
        // workspace and stay in place.
        FreedesktopWorkspace applications(FreedesktopWorkspace::settingsFromEnvironment());
        DesktopWorkspace workspace(DesktopWorkspace::Options{.applications = &applications});
        MemoryPasteboard pasteboard;
        CancellingFolderPicker picker;
        NoSystemSettings systemSettings;
        std::optional<std::filesystem::path> resources;
        // The overload with an error code doesn't throw: a missing or unreachable folder simply
        // leaves `resources` empty.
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
        // Shared because the platform holds it and the wake callback below captures it as well.
        auto sleep = std::make_shared<LogindSleepNotifications>(loop);
        TerminalApprovalPanel panel(loop, STDIN_FILENO, std::cout);
        NoActivation activation;

        // The values are matched by position, so their order must follow AppPlatform. The last one
        // posts the stop to the loop and doesn't stop it inside the call, so whoever asks to quit
        // can finish its own work first.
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
                                 // The returned pointer is the monitor itself, so monitoring lasts
                                 // as long as the receiver keeps it; the handler moves into the
                                 // monitor.
                                 auto monitor =
                                     std::make_shared<NetworkMonitor>(loop, std::move(handler));
                                 monitor->start();
                                 return monitor;
                             },
                             [sleep](UniqueFunction<void()> didWake) -> std::shared_ptr<void> {
                                 sleep->setDidWake(std::move(didWake));
                                 // The handle returned below must not keep the notifications
                                 // alive, so its deleter holds them weakly and does nothing if
                                 // they are gone.
                                 std::weak_ptr<LogindSleepNotifications> weak = sleep;
                                 // This pointer owns no object and exists for its deleter, which a
                                 // shared_ptr built from nullptr and a deleter still runs when the
                                 // last copy goes. Dropping the handle thus clears the wake
                                 // handler, which may refer to things the receiver is about to
                                 // destroy.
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
        // Unregistering connects nothing and signs nothing in or out: there is nothing to report.
        const SettingsFiles files{UserDefaults::standardLocation(),
                                  StandInPermissions::standardLocation()};
        // These three stay empty when unregistering, so code that uses them must be reached only
        // in the normal mode.
        std::optional<HeadlessReport> report;
        std::unique_ptr<FileEventSource> fileEvents;
        std::optional<SettingsWatcher> settings;
        // Holds the refreshes that permission edits start. It is declared before the watcher's
        // hooks are made because one of them captures it by reference.
        TaskScope refreshes(loop);
        if (!unregistering) {
            // Made before the model starts, so that changes during the start already have an
            // observer. The watcher comes after it because its first hook calls the report.
            report.emplace(*model, loop, std::cout, files);
            fileEvents = fileEventSource();
            settings.emplace(
                loop, *fileEvents, defaults, files, model->slots(), homeFolder(),
                Logger(bundle.bundleIdentifier().value_or("com.quillon.Orvell.Mac"), "app"),
                SettingsWatcher::Hooks{
                    [&] {
                        // The hook runs after the slots have taken their new choices, so the hello
                        // is sent with those in place. The report's look is posted, and it merges
                        // with one that the slots' own observers may have asked for already.
                        model->sendHello();
                        report->connectorsChanged();
                    },
                    [&] { refreshes.spawn(model->refreshAllSlots()); },
                    [](const std::string& text) { std::cout << terminalSafe(text) << std::endl; }});
        }

        // The signals arrive as an ordinary handler on the loop and not in a signal context, so it
        // may call loop.stop().
        boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
        signals.async_wait([&loop](const boost::system::error_code& error, int) {
            // A cancelled wait completes with an error, which must not be taken for a request to
            // stop.
            if (!error) {
                loop.stop();
            }
        });

        TaskScope tasks(loop);
        // Posted so that the start-up runs inside the loop, on its first turns, and not before
        // run() is entered.
        loop.post([&] {
            model->start();
            // Must return before the lines below: `settings` is empty in this mode and
            // dereferencing it would be undefined.
            if (unregistering) {
                std::cout << "Unregistered every agent" << std::endl;
                return;
            }
            // Comes before the agents are started, so the watcher is already observing the Files
            // manifest when that agent answers.
            settings->start();
            if (!has(arguments, HelperRegistration::kNoHelpersOption)) {
                loginItems.startRegistered();
            }
            if (has(arguments, kSignInOption)) {
                // The shared pointer converts to the weak one the coroutine takes, so the task
                // adds no owner of the model.
                tasks.spawn(signInWhenSignedOut(model));
            }
        });
        // Blocks until something stops the loop: SIGINT, SIGTERM or the platform's quit function.
        // The teardown below then runs with no handler in between.
        loop.run();

        // From here the order follows who uses whom. Waiting work is cancelled first, while the
        // things it refers to still exist.
        signals.cancel();
        tasks.cancelAll();
        refreshes.cancelAll();
        // The watcher goes before the file events it refers to and before the report and the
        // model, which its hooks call.
        settings.reset();
        fileEvents.reset();
        // The report refers to the model and observes it, so it goes first. The agents are stopped
        // last, once main has given up its model.
        report.reset();
        model.reset();
        loginItems.stopAll();
        std::cout << "Stopped" << std::endl;
    } catch (const std::exception& error) {
        // The objects made in the try block have been destroyed by the time this prints. The
        // status 1 tells a supervisor or script that the run failed, unlike the 0 of a normal
        // stop.
        std::cerr << "OrvellMac: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

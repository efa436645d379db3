// OrvellAppModel: creation, start and the windows.
#include "app/model/OrvellAppModel.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/model/BuildCheck.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/runtime/OneShot.hpp"

namespace orvell::app {

namespace {

// The device token of a signed-in model reached through the relay; none otherwise.
std::function<std::optional<std::string>()> tokenThrough(std::shared_ptr<ConnectorRelay> relay) {
    // The relay is asked afresh on each call, so a sign-in or sign-out shows up at the next
    // request. Before creation finishes the weak reference is still empty, and the answer is none.
    return [relay]() -> std::optional<std::string> {
        if (auto model = relay->model.lock()) {
            return model->account().deviceToken();
        }
        return std::nullopt;
    };
}

// Resolves `done` after `work` has finished normally. The waiter holds its own copy of `done`, so
// the two copies must share one result. When `work` throws or is cancelled, the resolve is not
// reached.
Task<void> signalWhenDone(Task<void> work, OneShot<bool> done) {
    co_await std::move(work);
    done.resolve(true);
}

SignInDeviceInfo deviceInfo(const AppPlatform& platform) {
    SignInDeviceInfo info;
    info.name = currentComputerName();
    info.osVersion = ServerConfiguration::osVersion();
    info.appVersion = platform.bundle.shortVersion().value_or("0");
    // The identifier is read through this pointer long after the function returns, at each
    // sign-in, so the defaults must outlive the account client.
    UserDefaults* defaults = &platform.defaults;
    info.installationId = [defaults] { return installationIdentifier(*defaults); };
    return info;
}

// One reach serves all the connector clients: the platform's own when it supplies one, otherwise
// an IPC reach that checks peers with the platform's verifier.
std::shared_ptr<AgentReach> agentReach(const AppPlatform& platform) {
    if (platform.agents) {
        return platform.agents;
    }
    IPCOptions options;
    options.verifier = platform.peerVerifier;
    return std::make_shared<IPCAgentReach>(platform.loop, std::move(options));
}

}  // namespace

// The diagnostics' refresh runs among the model's own tasks, so it ends with the model; the
// caller then waits on for good (its view model goes with the model too).
Task<void> OrvellAppModel::refreshThrough(std::shared_ptr<ConnectorRelay> relay) {
    OneShot<bool> done;
    // The strong reference ends with this `if`, before the wait below. Held across the `co_await`,
    // it would keep the model alive for as long as the refresh runs.
    if (auto model = relay->model.lock()) {
        model->tasks_.spawn(signalWhenDone(model->refreshAllSlots(), done));
    } else {
        // With the model gone nothing would ever resolve `done`, so return at once instead of
        // waiting.
        co_return;
    }
    (void)co_await done;
}

// Creation takes two steps because `weak_from_this()` is empty inside the constructor; it works
// once a shared_ptr owns the object, which is when finishCreation runs.
std::shared_ptr<OrvellAppModel> OrvellAppModel::make(AppPlatform& platform) {
    std::shared_ptr<OrvellAppModel> model(new OrvellAppModel(platform));
    model->finishCreation();
    return model;
}

// Members initialise in the header's declaration order, whatever the order here. `server_` must
// stay declared before the credential store and account client that take it, and `sentMessages_`
// before `sentLog_`, which is initialised from its log.
OrvellAppModel::OrvellAppModel(AppPlatform& platform)
    : platform_(platform),
      log_(platform.bundle.bundleIdentifier().value_or(
               std::string(OrvellIdentity::appBundleIdentifier)),
           "app"),
      server_(platform.arguments, platform.defaults),
      account_(AccountState::signedOut()),
      connection_(ConnectionStatus::offline()),
      activity_([loop = &platform.loop] { return loop->wallNow(); }),
      updater_(std::make_unique<AppUpdater>(platform.loop, platform.updates, platform.bundle)),
      keepAwake_(platform.defaults, platform.powerAssertions),
      sentMessages_(SentMessageLog(platform.setupEnvironment.applicationSupport /
                                   SentMessageLog::kFolderName / SentMessageLog::kFileName)),
      credentialStore_(server_, platform.keychain),
      accountClient_(std::make_unique<OrvellAccountClient>(
          server_, platform.http, platform.webAuthSessions, deviceInfo(platform))),
      deviceConnection_(
          DeviceConnection::make(platform.loop, platform.webSockets,
                                 platform.bundle.bundleIdentifier().value_or(
                                     std::string(OrvellIdentity::appBundleIdentifier)))),
      sleepWatcher_(
          std::make_unique<SystemSleepWatcher>(platform.loop, platform.sleepNotifications)),
      sentLog_(sentMessages_.log),
      relay_(std::make_shared<ConnectorRelay>()),
      tasks_(platform.loop) {
    // One slot per connector, in the order of ConnectorDescriptor::all(). The endpoints' callbacks
    // arrive on the connection's executor: each hops to the main loop before it reads the relay.
    const std::shared_ptr<AgentReach> reach = agentReach(platform_);
    // The callbacks below capture this pointer and the relay but not `this`, since an endpoint is
    // shared with its client and may call back after the model is gone.
    MainLoop* loop = &platform_.loop;
    std::shared_ptr<ConnectorRelay> relay = relay_;
    for (const ConnectorDescriptor& descriptor : ConnectorDescriptor::all()) {
        const ConnectorID id = descriptor.id;
        auto endpoint = std::make_shared<ConnectorClientEndpoint>(
            [loop, relay](EventFrame event) {
                // The event moves into the posted closure and out again into the model, hence
                // `mutable`. If the model has gone by the time the loop runs it, the event is
                // dropped.
                loop->post([relay, event = std::move(event)]() mutable {
                    if (auto model = relay->model.lock()) {
                        model->connectorEmittedEvent(std::move(event));
                    }
                });
            },
            [loop, relay, id] {
                loop->post([relay, id] {
                    if (auto model = relay->model.lock()) {
                        model->tasks_.spawn(model->connectorChanged(id));
                    }
                });
            },
            [loop, relay](SentMessageRecord record) {
                loop->post([relay, record = std::move(record)]() mutable {
                    if (auto model = relay->model.lock()) {
                        model->connectorSent(std::move(record));
                    }
                });
            },
            [loop, relay, id](SendApprovalRequest request,
                              ConnectorClientEndpoint::ApprovalAnswer answer) {
                // `id` travels with the request so that the model can withdraw it when that
                // agent's connection is lost. With the model gone, `answer` is destroyed without
                // being called.
                loop->post([relay, id, request = std::move(request),
                            answer = std::move(answer)]() mutable {
                    if (auto model = relay->model.lock()) {
                        model->approvalRequested(std::move(request), std::move(answer), id);
                    }
                });
            });
        auto client =
            std::make_shared<ConnectorClient>(descriptor, endpoint, platform_.loop, reach);
        slots_.push_back(std::make_shared<ConnectorSlot>(descriptor, client, platform_.loginItems,
                                                         platform_.setupEnvironment));
    }

    // Built after the loop above, because it takes the filled `slots_`.
    diagnostics_ = std::make_unique<DiagnosticsViewModel>(
        slots_,
        [relay]() -> std::vector<DiagnosticCheck> {
            if (auto model = relay->model.lock()) {
                return model->appChecks();
            }
            return {};
        },
        [relay]() { return refreshThrough(relay); });
    accountSetup_ = std::make_unique<AccountSetupViewModel>(*accountClient_, tokenThrough(relay));
    webWindow_ = WebWindowViewModel::make(
        platform_.loop, server_, *accountClient_, tokenThrough(relay), platform_.webView,
        platform_.workspace, platform_.bundle.shortVersion().value_or("0"));
}

void OrvellAppModel::finishCreation() {
    const std::weak_ptr<OrvellAppModel> weak = weak_from_this();
    // Until this line each relay lookup finds no model, so callbacks arriving during construction
    // do nothing.
    relay_->model = weak;
    webWindow_->setHost(weak);

    platform_.defaults.remove(kPausedAllKey);

    watchAttention();

    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        const ConnectorID id = slot->id();
        // The slot belongs to the model, so a strong capture here would form a cycle, model to
        // slot to callback to model, and the destructor would never run.
        slot->setup().onChange = [weak, id] {
            if (auto model = weak.lock()) {
                model->tasks_.spawn(model->connectorChanged(id));
            }
        };
    }

    // Runs after watchAttention, so the watch is in place when the account changes. Without stored
    // credentials the account stays signed out, as the constructor set it.
    if (std::optional<DeviceCredentials> credentials = credentialStore_.load()) {
        setAccount(AccountState::signedIn(std::move(*credentials)));
    }
}

OrvellAppModel::~OrvellAppModel() {
    // Nothing the model handed out may reach it from here on.
    tasks_.cancelAll();
    // Cleared before the teardown, so that an end reported while the socket closes finds no
    // callback into a half-destroyed model.
    deviceConnection_->onOpen = nullptr;
    deviceConnection_->onFrame = nullptr;
    deviceConnection_->onEnd = nullptr;
    deviceConnection_->teardown();
    sleepWatcher_->onWillSleep = nullptr;
    // Slots are shared and may outlive the model, so their callbacks are detached one by one.
    // `onChange` gets an empty function rather than null and stays callable.
    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        slot->client()->onReconnect = nullptr;
        slot->setup().onChange = [] {};
    }
    updater_->isQuiet = [] { return true; };
}

void OrvellAppModel::setAccount(AccountState state) {
    // Read before `state` is moved into the observable on the next line. Account observers run
    // ahead of the keep-awake update.
    const bool signedIn = state.isSignedIn();
    account_.set(std::move(state));
    keepAwake_.signedIn = signedIn;
    keepAwake_.update();
}

bool OrvellAppModel::hasArgument(std::string_view option) const {
    // The whole argument must match: "--unregister-helper" is found, "--unregister-helper=1" is
    // not.
    return std::find(platform_.arguments.begin(), platform_.arguments.end(), option) !=
           platform_.arguments.end();
}

// Returns null when no slot has this id, so callers must check.
std::shared_ptr<ConnectorSlot> OrvellAppModel::slot(ConnectorID id) {
    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        if (slot->id() == id) {
            return slot;
        }
    }
    return nullptr;
}

void OrvellAppModel::postToModel(std::function<void(OrvellAppModel&)> work) {
    platform_.loop.post([weak = weak_from_this(), work = std::move(work)] {
        if (auto model = weak.lock()) {
            work(*model);
        }
    });
}

void OrvellAppModel::start() {
    if (started_) {
        return;
    }
    // Set before the unregister branch, so a second call does nothing even after that early
    // return.
    started_ = true;

    if (hasArgument(kUnregisterHelperOption)) {
        for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
            // The `try` sits inside the loop, so one agent that fails to unregister doesn't keep
            // the rest registered.
            try {
                slot->registration().unregister();
            } catch (const std::exception&) {
                // The next agent follows; the application quits anyway.
            }
        }
        log_.info("Unregistered the connectors");
        if (platform_.terminate) {
            platform_.terminate();
        }
        return;
    }

    const std::weak_ptr<OrvellAppModel> weak = weak_from_this();
    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        const ConnectorID id = slot->id();
        slot->client()->onReconnect = [weak, id] {
            if (auto model = weak.lock()) {
                model->tasks_.spawn(model->connectorRestarted(id));
            }
        };
    }

    // The three connection callbacks are wired before the start task is spawned at the end, since
    // that task calls connect().
    deviceConnection_->onOpen = [weak] {
        if (auto model = weak.lock()) {
            model->connectionOpened();
        }
    };
    deviceConnection_->onFrame = [weak](WorkerFrame frame) {
        if (auto model = weak.lock()) {
            model->handleFrame(std::move(frame));
        }
    };
    deviceConnection_->onEnd = [weak](ConnectionEnd end) {
        if (auto model = weak.lock()) {
            model->connectionEnded(std::move(end));
        }
    };

    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        (void)slot->registration().registerHelper();
    }

    tasks_.spawn(checkBuild());

    updater_->isQuiet = [weak] {
        auto model = weak.lock();
        // A model that is gone counts as quiet, the same answer the destructor leaves behind.
        return !model || model->isQuiet();
    };
    updater_->start();

    startObservers();

    sentMessages_.records.set(sentMessages_.log.load());

    tasks_.spawn(startTask());
}

Task<void> OrvellAppModel::checkBuild() {
    // The span passed below doesn't own its elements. This vector lives in the coroutine's frame,
    // which keeps them valid until the check has finished.
    std::vector<HelperRegistration> registrations;
    registrations.reserve(slots_.size());
    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        registrations.push_back(slot->registration());
    }
    Task<void> check = ::orvell::app::checkBuild(
        platform_.bundle, platform_.defaults, std::span<const HelperRegistration>(registrations));
    co_await std::move(check);
}

void OrvellAppModel::startObservers() {
    const std::weak_ptr<OrvellAppModel> weak = weak_from_this();
    sleepWatcher_->onWillSleep = [weak](SystemSleepWatcher::AllowSleep allow) {
        if (auto model = weak.lock()) {
            model->willSleep(std::move(allow));
        } else {
            // Nobody is left to prepare for sleep, so permission is given at once; otherwise the
            // computer would be kept waiting for an answer.
            allow();
        }
    };
    sleepWatcher_->start();

    // Repeats what setAccount does, because setAccount hasn't run at creation when no credentials
    // were stored.
    keepAwake_.signedIn = account().isSignedIn();
    keepAwake_.update();

    if (platform_.watchWake) {
        observers_.push_back(platform_.watchWake([weak] {
            if (auto model = weak.lock()) {
                model->didWake();
            }
        }));
    }
    if (platform_.watchNetwork) {
        // The watcher reports on its own thread; the model hears of it on the main loop.
        MainLoop* loop = &platform_.loop;
        pathMonitor_ = platform_.watchNetwork([loop, weak](bool satisfied) {
            loop->post([weak, satisfied] {
                if (auto model = weak.lock()) {
                    model->networkChanged(satisfied);
                }
            });
        });
    }
}

Task<void> OrvellAppModel::startTask() {
    // The slots are refreshed before connect(), so the connection starts from current connector
    // states.
    Task<void> refresh = refreshAllSlots();
    co_await std::move(refresh);
    connect();
    Task<void> load = accountSetup_->load();
    co_await std::move(load);
    // Tested after the setup document's load has ended. A main window the person opened meanwhile
    // is left alone.
    if (needsSetup() && !openWindows_.contains(AppWindow::main)) {
        if (windowOpener) {
            windowOpener(AppWindow::main);
        }
        activate();
        webWindow_->show();
    }
}

void OrvellAppModel::activate() {
    platform_.activation.activate();
}

void OrvellAppModel::windowDidOpen(AppWindow window) {
    // A set, so opening the same window twice counts once, and a single close then removes it.
    openWindows_.insert(window);
    platform_.activation.setPolicy(ApplicationActivation::Policy::regular);
    platform_.activation.activate();
    if (window == AppWindow::main) {
        webWindow_->show();
    }
}

void OrvellAppModel::windowDidClose(AppWindow window) {
    openWindows_.erase(window);
    // The application leaves the Dock only with its last window: with two different windows open,
    // closing one keeps the regular policy.
    if (openWindows_.empty()) {
        platform_.activation.setPolicy(ApplicationActivation::Policy::accessory);
    }
}

}  // namespace orvell::app

// OrvellAppModel: the life of the device connection, sleep, wake, the network and signing out.
#include <exception>
#include <utility>

#include "app/model/OrvellAppModel.hpp"

namespace orvell::app {

namespace {

// The case of an end, for the log (its text may come from the network and stays out).
const char* endName(ConnectionEnd::Kind kind) {
    switch (kind) {
        case ConnectionEnd::Kind::protocolMismatch:
            return "protocol mismatch";
        case ConnectionEnd::Kind::dropped:
            return "dropped";
        case ConnectionEnd::Kind::unauthorized:
            return "unauthorized";
        case ConnectionEnd::Kind::disconnectedByPerson:
            return "disconnected on the web";
        case ConnectionEnd::Kind::replaced:
            return "replaced";
    }
    return "ended";
}

}  // namespace

// Called by the reconnect timer, on waking, when the network returns and after a sign-in, so it
// sorts out the calls that have nothing to do. The status stays at connecting until the welcome
// frame arrives; an open connection alone doesn't make it connected.
void OrvellAppModel::connect() {
    const std::optional<std::string> token = account().deviceToken();
    if (!account().isSignedIn() || !token) {
        return;
    }
    const ConnectionStatus::Kind kind = connection().kind;
    if (kind == ConnectionStatus::Kind::needsUpdate) {
        return;  // the service refused this build's protocol
    }
    // A status of connected over a closed connection isn't enough to stop here: it connects again.
    if (kind == ConnectionStatus::Kind::connected && deviceConnection_->isOpen()) {
        return;
    }
    // A timer still waiting would start a second attempt on top of this one.
    cancelReconnect();
    connection_.set(ConnectionStatus::connecting());
    deviceConnection_->connect(server_.deviceConnectURL(), *token);
}

// The hello goes out with the Apple account held so far, so it needn't wait for the agent;
// refreshAppleAccount sends another if the answer differs.
void OrvellAppModel::connectionOpened() {
    sendHello();
    tasks_.spawn(refreshAppleAccount());
}

// Dropped and replaced try again by themselves. A protocol mismatch schedules nothing, and the two
// ends that take away the device's sign-in go through forgetDevice, after which connect returns at
// its first test.
void OrvellAppModel::connectionEnded(ConnectionEnd end) {
    log_.info("The connection ended: %{public}s", endName(end.kind));
    switch (end.kind) {
        case ConnectionEnd::Kind::protocolMismatch:
            connection_.set(ConnectionStatus::needsUpdate(std::move(end.text)));
            break;
        case ConnectionEnd::Kind::dropped: {
            connection_.set(ConnectionStatus::offline(std::move(end.text)));
            // The delay comes from the attempt as it stands, before the next one is stored; a
            // welcome or a new sign-in puts it back to 0.
            const std::chrono::seconds delay = reconnectDelay(reconnectAttempt_);
            reconnectAttempt_ = nextReconnectAttempt(reconnectAttempt_);
            scheduleReconnect(delay);
            break;
        }
        case ConnectionEnd::Kind::replaced:
            connection_.set(ConnectionStatus::offline(std::string(kReplacedText)));
            scheduleReconnect(kReplacedWait);
            break;
        case ConnectionEnd::Kind::unauthorized:
            forgetDevice(std::string(kUnauthorizedText));
            activity_.add(std::string(kUnauthorizedText), true);
            break;
        case ConnectionEnd::Kind::disconnectedByPerson:
            forgetDevice(std::string(kDisconnectedText));
            activity_.add(std::string(kDisconnectedText), true);
            break;
    }
}

void OrvellAppModel::cancelReconnect() {
    reconnectTask_.cancel();
    reconnectPending_ = false;
}

// Cancels before it spawns, so at most one timer is waiting and reconnectTask_ refers to it.
void OrvellAppModel::scheduleReconnect(MainLoop::Duration delay) {
    cancelReconnect();
    reconnectPending_ = true;
    reconnectTask_ = tasks_.spawn(reconnectAfter(delay));
}

Task<void> OrvellAppModel::reconnectAfter(MainLoop::Duration delay) {
    co_await sleepFor(platform_.loop, delay);
    reconnectPending_ = false;
    connect();
}

// Each branch must call allow or hand it on, or the system's sleep would be held up. The status
// goes offline first, so that connect on waking isn't stopped by a connection that still looks
// open.
void OrvellAppModel::willSleep(SystemSleepWatcher::AllowSleep allow) {
    cancelReconnect();
    connection_.set(ConnectionStatus::offline(std::string(kAsleepText)));
    if (deviceConnection_->isOpen()) {
        // In seconds, with a fraction: 1500 milliseconds would give 1.5.
        const double deadline = std::chrono::duration<double>(kSleepFrameDeadline).count();
        deviceConnection_->sendWithDeadline(MacFrame::sleep(SleepFrame{keepAwake_.isOn()}),
                                            deadline, std::move(allow));
        return;
    }
    allow();
}

void OrvellAppModel::didWake() {
    connect();
}

// Reports can repeat: satisfied twice in a row connects at most once. A loss changes the status
// but doesn't close the connection; the offline status is what lets the later connect through even
// if the connection still counts as open.
void OrvellAppModel::networkChanged(bool satisfied) {
    if (satisfied) {
        if (networkReachable_) {
            return;
        }
        networkReachable_ = true;
        connect();
        return;
    }
    networkReachable_ = false;
    connection_.set(ConnectionStatus::offline(std::string(kNoNetworkText)));
}

// The connection and the timer stop first, so neither works on with credentials that are being
// removed. The text becomes the offline status text; without one the status reads as plain
// "Offline".
void OrvellAppModel::forgetDevice(std::optional<std::string> text) {
    deviceConnection_->teardown();
    cancelReconnect();
    try {
        credentialStore_.remove();
    } catch (const std::exception&) {
        // The computer is signed out here all the same.
    }
    setAccount(AccountState::signedOut());
    connection_.set(ConnectionStatus::offline(std::move(text)));
    // The rules of the old account are never pushed to a restarted agent.
    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        slot->lastPolicies.set(std::nullopt);
    }
    accountSetup_->setup.set(std::nullopt);
    webWindow_->reset();
    log_.info("Signed this Mac out");
}

Task<void> OrvellAppModel::signOut() {
    // Copied out of the account, because the service is told with it after the connection is
    // closed. The account itself is forgotten once that call has ended.
    const std::optional<std::string> token = account().deviceToken();
    if (!account().isSignedIn() || !token) {
        co_return;
    }
    // Closed first: no frame is relayed for the old account while the service is told.
    deviceConnection_->teardown();
    cancelReconnect();
    Task<void> told = accountClient_->signOut(*token);
    co_await std::move(told);
    forgetDevice(std::nullopt);
}

}  // namespace orvell::app

namespace orvell::app {

Task<void> OrvellAppModel::signIn() {
    if (account().kind != AccountState::Kind::signedOut) {
        co_return;
    }
    // Set before the first wait, so a second call during the sign-in returns at once.
    setAccount(AccountState::signingIn());
    signInError.set(std::nullopt);
    activate();

    std::optional<DeviceCredentials> credentials;
    std::optional<std::string> failure;
    try {
        Task<DeviceCredentials> signingIn = accountClient_->signIn();
        DeviceCredentials made = co_await std::move(signingIn);
        // Saved before credentials is filled: if saving throws, the sign-in counts as failed and
        // the account isn't taken over.
        credentialStore_.save(made);
        credentials = std::move(made);
    } catch (const SignInError& error) {
        // Cancelling is no error: failure stays empty, so signInError is set to none while the
        // account still goes back to signed out.
        if (error.kind() != SignInError::Kind::cancelled) {
            failure = error.description();
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!credentials) {
        setAccount(AccountState::signedOut());
        signInError.set(std::move(failure));
        log_.info("The sign-in didn't complete");
        co_return;
    }

    const std::string label = credentials->accountLabel;
    setAccount(AccountState::signedIn(std::move(*credentials)));
    activity_.add("Signed in as " + label, false);
    if (reconnectAttempt_ != 0) {
        reconnectAttempt_ = 0;
    }
    connect();
    Task<void> load = accountSetup_->load();
    co_await std::move(load);
    webWindow_->open(std::string(WebWindowViewModel::kSetupPage));
}

void OrvellAppModel::handleLink(std::string_view url) {
    const std::optional<OrvellMacLink> link = OrvellMacLink::fromURL(url);
    const bool forSetup = link && (link->kind() == OrvellMacLink::Kind::setUp ||
                                   link->kind() == OrvellMacLink::Kind::switchOn);
    if (!link || (!forSetup && link->kind() != OrvellMacLink::Kind::open)) {
        log_.info("Ignored a orvell-mac link");
        return;
    }
    if (windowOpener) {
        windowOpener(AppWindow::main);
    }
    activate();
    webWindow_->show();
    // A switch-on from outside is carried out as a setup.
    if (forSetup && account().isSignedIn()) {
        webWindow_->handle(OrvellMacLink::setUp(*link->connector()));
    }
}

}  // namespace orvell::app

// OrvellAppModel: connectors on and off, the Apple account, send approvals and sent messages.
#include <exception>
#include <utility>

#include "app/model/OrvellAppModel.hpp"
#include "kit/protocol/setup/SetupChecklist.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"

namespace orvell::app {

// Records the wish first, then asks whether the connector is on. It can be wanted and still not
// on: then no activity is added and the hello reports it as needing permission. An unknown or
// already wanted connector changes nothing and sends nothing.
void OrvellAppModel::turnOn(ConnectorID id) {
    std::shared_ptr<ConnectorSlot> target = slot(id);
    if (!target || target->isWanted()) {
        return;
    }
    target->setWanted(true);
    target->markSetUpIfComplete();
    if (target->isOn()) {
        activity_.add("You turned " + appName(ShareableApp::mac(id)) + " on", false);
    }
    sendHello();
}

void OrvellAppModel::turnOff(ConnectorID id) {
    std::shared_ptr<ConnectorSlot> target = slot(id);
    if (!target || !target->isWanted()) {
        return;
    }
    target->setWanted(false);
    activity_.add("You turned " + appName(ShareableApp::mac(id)) + " off", false);
    sendHello();
}

// Sets a connector up when onlyPrompt names a permission to ask for. Returns true only if the
// setup is complete afterwards; false also covers a connector that is unknown, already set up or
// without such a prompt, and in those cases nothing was turned on.
Task<bool> OrvellAppModel::setUpConnector(ConnectorID id) {
    std::shared_ptr<ConnectorSlot> target = slot(id);
    if (!target || (target->isWanted() && target->wasSetUp())) {
        co_return false;
    }
    Task<bool> refresh = target->setup().refresh();
    (void)co_await std::move(refresh);
    const std::optional<PermissionKind> prompt = target->setup().setup().onlyPrompt();
    if (!prompt) {
        co_return false;
    }
    turnOn(id);
    activate();
    Task<void> ask = target->setup().requestPermission(*prompt);
    co_await std::move(ask);
    Task<bool> again = target->refresh();
    (void)co_await std::move(again);
    const bool complete = target->setup().setup().isComplete();
    // With the setup still incomplete the connector stays wanted here; finishTurningOn is what
    // takes the wish back.
    if (complete) {
        finishTurningOn(id);
    }
    co_return complete;
}

// Settles a setup that has come to its end, either way. A connector that is on gets its activity
// entry; one that was never set up loses its wish; one set up before but not on now stays wanted.
void OrvellAppModel::finishTurningOn(ConnectorID id) {
    std::shared_ptr<ConnectorSlot> target = slot(id);
    if (!target) {
        return;
    }
    target->markSetUpIfComplete();
    if (target->isOn()) {
        activity_.add("You turned " + appName(ShareableApp::mac(id)) + " on", false);
    } else if (!target->wasSetUp()) {
        target->setWanted(false);  // an abandoned setup leaves nothing half on
    }
    sendHello();
    if (id == ConnectorID::messages) {
        tasks_.spawn(refreshAppleAccount());
    }
}

// Sends a hello only if the answer differs from the one held. No answer counts as a value too:
// going from an account to none clears it and is told to the service.
Task<void> OrvellAppModel::refreshAppleAccount() {
    std::shared_ptr<ConnectorSlot> messages = slot(ConnectorID::messages);
    if (!messages) {
        co_return;
    }
    const std::shared_ptr<ConnectorClient> client = messages->client();
    Task<std::optional<std::string>> asked = client->appleAccount();
    std::optional<std::string> answer = co_await std::move(asked);
    if (answer == appleAccount_) {
        co_return;
    }
    appleAccount_ = std::move(answer);
    sendHello();
}

Task<void> OrvellAppModel::connectorChanged(ConnectorID id) {
    std::shared_ptr<ConnectorSlot> target = slot(id);
    if (!target) {
        co_return;
    }
    Task<bool> refresh = target->refresh();
    if (co_await std::move(refresh)) {
        sendHello();
    }
}

Task<void> OrvellAppModel::connectorRestarted(ConnectorID id) {
    std::shared_ptr<ConnectorSlot> target = slot(id);
    if (!target) {
        co_return;
    }
    // The lost connection carried the request: nobody waits for an answer any more.
    withdrawApproval(id);
    // The restarted agent starts without rules: it gets the last ones again (no replay).
    if (const std::optional<ConnectorPoliciesFrame<>>& policies = target->lastPolicies.get()) {
        const std::shared_ptr<ConnectorClient> client = target->client();
        // Encoded before the first wait, while the reference into lastPolicies still shows the
        // frame that was tested.
        Task<bool> push = client->setPolicies(ConnectorPayload::encode(*policies));
        (void)co_await std::move(push);
    }
    Task<bool> refresh = target->refresh();
    if (co_await std::move(refresh)) {
        sendHello();
    }
}

// One hello covers the whole round: if two of five slots changed, the service hears once, after
// the last one was asked.
Task<void> OrvellAppModel::refreshAllSlots() {
    bool changed = false;
    // Copied: the agents are asked one at a time, in slot order.
    const std::vector<std::shared_ptr<ConnectorSlot>> slots = slots_;
    for (const std::shared_ptr<ConnectorSlot>& target : slots) {
        Task<bool> refresh = target->refresh();
        if (co_await std::move(refresh)) {
            changed = true;
        }
    }
    if (changed) {
        sendHello();
    }
}

Task<void> OrvellAppModel::resumeSending(ConnectorID id, std::string agentId) {
    std::shared_ptr<ConnectorSlot> target = slot(id);
    if (!target) {
        co_return;
    }
    const std::shared_ptr<ConnectorClient> client = target->client();
    Task<bool> resume = client->resumeSending(std::move(agentId));
    (void)co_await std::move(resume);
    activity_.add("You resumed sending", false);
    Task<std::optional<ConnectorLocalStatus>> read = client->localStatus();
    if (std::optional<ConnectorLocalStatus> status = co_await std::move(read)) {
        target->localStatus.set(std::move(*status));
    }
}

// The name a person sees. Account apps have fixed names; a Mac app takes its slot's display name,
// and the Browser connector that of the default browser, or Safari while none is known. With no
// slot for the id, its raw value is returned.
std::string OrvellAppModel::appName(const ShareableApp& app) const {
    if (std::optional<AccountCapability> capability = app.ifAccount()) {
        switch (*capability) {
            case AccountCapability::email:
                return "Email";
            case AccountCapability::calendar:
                return "Calendar";
            case AccountCapability::files:
                return "Drive";
        }
    }
    // Not an account app, so it must be a Mac app: the id is read without a test.
    const ConnectorID id = *app.ifMac();
    for (const std::shared_ptr<ConnectorSlot>& target : slots_) {
        if (target->id() != id) {
            continue;
        }
        if (id == ConnectorID::browser) {
            const std::optional<DefaultBrowser>& browser = target->setup().defaultBrowser.get();
            return browser ? browser->name : std::string("Safari");
        }
        return target->descriptor().displayName;
    }
    return std::string(rawValue(id));
}

// The order is fixed: Email, Calendar, Drive, then the Mac apps in slot order. The line made by
// attention gets the names in that same order.
std::vector<ShareableApp> OrvellAppModel::appsNeedingYou() const {
    std::vector<ShareableApp> apps;
    if (const std::optional<DeviceSetup>& document = accountSetup_->setup.get()) {
        for (AccountCapability capability :
             {AccountCapability::email, AccountCapability::calendar, AccountCapability::files}) {
            // An app that is still on is left out even when needsReconnecting isn't empty: Email
            // on with one entry isn't listed, Email off with one entry is.
            if (!document->isOn(capability) && !document->needsReconnecting(capability).empty()) {
                apps.push_back(ShareableApp::account(capability));
            }
        }
    }
    for (const std::shared_ptr<ConnectorSlot>& target : slots_) {
        // A connector that was never set up, or was turned off, is no cause for attention.
        if (target->isWanted() && target->wasSetUp() && target->setup().setup().needsYou()) {
            apps.push_back(ShareableApp::mac(target->id()));
        }
    }
    return apps;
}

std::optional<std::string> OrvellAppModel::needsYouLine() const {
    return attention().line;
}

OrvellAppModel::Attention OrvellAppModel::attention() const {
    Attention now;
    now.needsSetup = needsSetup();
    now.apps = appsNeedingYou();
    std::vector<std::string> names;
    for (const ShareableApp& app : now.apps) {
        names.push_back(appName(app));
    }
    now.line = SetupAttention::line(names);
    return now;
}

// Call this once accountSetup_ and the slots exist: the slots of this moment are observed, and one
// added later wouldn't be. The observations kept in attentionInputs_ capture this, so they mustn't
// outlive the model.
void OrvellAppModel::watchAttention() {
    // Every input of the three values; each change compares them anew and tells only of a
    // difference.
    const auto settle = [this] { attention_.set(attention()); };
    attentionInputs_.push_back(account_.observe([settle](const AccountState&) { settle(); }));
    attentionInputs_.push_back(
        accountSetup_->setup.observe([settle](const std::optional<DeviceSetup>&) { settle(); }));
    for (const std::shared_ptr<ConnectorSlot>& target : slots_) {
        attentionInputs_.push_back(target->observeState(settle));
        if (target->id() == ConnectorID::browser) {
            // The browser's name is the name of the Browser connector.
            attentionInputs_.push_back(target->setup().defaultBrowser.observe(
                [settle](const std::optional<DefaultBrowser>&) { settle(); }));
        }
    }
    attention_.set(attention());
}

Observation OrvellAppModel::observeAttention(std::function<void()> listener) {
    return attention_.observe([listener = std::move(listener)](const Attention&) { listener(); });
}

// Signed out means setup is needed. Signed in without a document, or with one that has no
// onboarding, doesn't, so nothing is claimed before the document is there.
bool OrvellAppModel::needsSetup() const {
    if (!account().isSignedIn()) {
        return true;
    }
    const std::optional<DeviceSetup>& document = accountSetup_->setup.get();
    return document && document->onboarding && document->onboarding->current != "DONE";
}

void OrvellAppModel::openSetup(const ShareableApp& app) {
    if (windowOpener) {
        windowOpener(AppWindow::main);
    }
    activate();
    if (std::optional<ConnectorID> id = app.ifMac()) {
        webWindow_->show();
        webWindow_->handle(OrvellMacLink::setUp(*id));
        return;
    }
    webWindow_->show(std::string(WebWindowViewModel::kHomePage));
}

// One approval is pending at a time. The older one is answered with false before its view model is
// replaced; the new one gets a panel and a deadline, either of which may answer it.
void OrvellAppModel::approvalRequested(SendApprovalRequest request,
                                       UniqueFunction<void(bool)> answer, ConnectorID from) {
    if (const std::shared_ptr<SendApprovalViewModel>& earlier = pendingApproval.get()) {
        earlier->answer(false);  // a newer request takes its place
    }
    auto viewModel = std::make_shared<SendApprovalViewModel>(platform_.loop, std::move(request),
                                                             std::move(answer));
    pendingApprovalFrom_ = from;
    pendingApproval.set(viewModel);
    std::weak_ptr<OrvellAppModel> weak = weak_from_this();
    // The panel holds the model weakly and the view model strongly, so a decision still reaches
    // whoever waits for it when the model is gone.
    platform_.approvalPanel.show(viewModel, [weak, viewModel](bool send) {
        if (auto model = weak.lock()) {
            model->decideSend(send, viewModel);
        } else {
            viewModel->answer(send);
        }
    });
    tasks_.spawn(approvalDeadline(viewModel));
}

void OrvellAppModel::decideSend(bool approved,
                                const std::shared_ptr<SendApprovalViewModel>& viewModel) {
    viewModel->answer(approved);
    platform_.approvalPanel.close();
    pendingApproval.set(nullptr);
}

// The view model settles who came first. If request A was replaced by B, A was answered then, so
// when A's deadline wakes, answer(false) returns false and B's panel is left open.
Task<void> OrvellAppModel::approvalDeadline(std::shared_ptr<SendApprovalViewModel> viewModel) {
    co_await sleepFor(platform_.loop, viewModel->deadline - platform_.loop.now());
    if (!viewModel->answer(false)) {
        co_return;  // answered already; a later request's panel stays
    }
    platform_.approvalPanel.close();
    pendingApproval.set(nullptr);
    activity_.add(std::string(kSendTimedOutText), true);
}

void OrvellAppModel::withdrawApproval(ConnectorID id) {
    const std::shared_ptr<SendApprovalViewModel> pending = pendingApproval.get();
    // The tests run left to right: answer(false) comes last because it really answers, and it
    // mustn't touch a request from another connector. If the request was answered already, there
    // is nothing to withdraw.
    if (!pending || pendingApprovalFrom_ != id || !pending->answer(false)) {
        return;
    }
    platform_.approvalPanel.close();
    pendingApproval.set(nullptr);
    const std::shared_ptr<ConnectorSlot> target = slot(id);
    activity_.add((target ? target->descriptor().helperName : std::string(rawValue(id))) +
                      std::string(kSendWithdrawnText),
                  true);
}

void OrvellAppModel::connectorSent(SentMessageRecord record) {
    try {
        sentLog_.append(record);
    } catch (const std::exception& error) {
        log_.error("The send log couldn't be written: %{public}s", error.what());
    }
    // Read back from the log even after a failed append, so the list shows what the log holds.
    sentMessages_.records.set(sentMessages_.log.load());
}

}  // namespace orvell::app

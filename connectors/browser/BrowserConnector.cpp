/*
 * Takes an app's call from frame to result frame. A call passes the tool and app checks, the
 * policy gate and, for an action, a reservation; only then are its arguments decoded and its tool
 * run. Failures on that path travel as exceptions up to `handle`, which makes them failed frames.
 * The gate weighs saved stamps in the store together with `reservations_` in memory, so the order
 * of check, reserve, record and release matters.
 */
#include "connectors/browser/BrowserConnector.hpp"

#include "kit/protocol/connector/ToolCoding.hpp"
#include "kit/protocol/json/JsonEnum.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::browser {

namespace {

constexpr BrowserKind kAllBrowsers[] = {BrowserKind::safari, BrowserKind::chrome};

// An extension's failure as the app sees it.
ConnectorError mappedFailure(const ExtensionFailure& failure, BrowserKind browser) {
    const std::string name(displayName(browser));
    const std::string& code = failure.code;
    if (code == "NOT_FOUND") {
        return ConnectorError::notFound(failure.message);
    }
    // The extension's own message is dropped here, since the app needs to be told the way forward:
    // read the page again.
    if (code == "PAGE_CHANGED") {
        return ConnectorError::invalidArgument(
            "The page changed before Orvell could act on it. Read it again with read_page.");
    }
    if (code == "NO_SITE_ACCESS") {
        return ConnectorError::needsPermission(
            name +
            " hasn't let the Orvell extension use this site. The user can allow it from the "
            "Orvell button in " +
            name + "'s toolbar.");
    }
    if (code == "NOT_VISIBLE" || code == "INVALID_ARGUMENT") {
        return ConnectorError::invalidArgument(failure.message);
    }
    if (code == "SUBMIT_NOT_ALLOWED" || code == "PURCHASE_NOT_ALLOWED" ||
        code == "FIELD_NOT_ALLOWED") {
        return ConnectorError::changeNotAllowed(failure.message);
    }
    // The broker makes up this code itself when no delivery comes in time, so the text names the
    // browser and what the user can check.
    if (code == "TIMEOUT") {
        return ConnectorError::internalError(
            name + " didn't answer in time. Is it open, with the Orvell extension turned on?");
    }
    // Any other code ends here, including the "INTERNAL" that `send` fills in. The code is lost
    // and only the message reaches the app.
    return ConnectorError::internalError(failure.message);
}

}  // namespace

// The time-out applies to each command separately, so a tool that sends two commands one after the
// other can wait up to twice as long.
BrowserConnector::BrowserConnector(std::shared_ptr<BrowserBroker> broker,
                                   std::shared_ptr<BrowserStateStore> store,
                                   MainLoop::Duration commandTimeout, WallClock now)
    : broker_(std::move(broker)),
      store_(std::move(store)),
      now_(std::move(now)),
      commandTimeout_(commandTimeout) {}

void BrowserConnector::setDelegate(std::weak_ptr<BrowserConnectorDelegate> delegate) {
    delegate_ = std::move(delegate);
}

// One connected browser is enough for the ready state. With Safari connected and Chrome not, the
// permissions read granted and notDetermined, and the connector is ready.
Task<ConnectorManifest> BrowserConnector::manifest() {
    ConnectorManifest manifest;
    manifest.id = ConnectorID::browser;
    manifest.name = "Browser";
    manifest.version = std::string(manifestVersion);
    for (BrowserTool tool : allCases<BrowserTool>()) {
        manifest.tools.emplace_back(rawValue(tool));
    }
    bool anyConnected = false;
    for (BrowserKind browser : kAllBrowsers) {
        const bool connected = broker_->isConnected(browser);
        anyConnected = anyConnected || connected;
        manifest.permissions.push_back(
            {PermissionKind::browserExtension, std::nullopt, std::string(bundleIdentifier(browser)),
             connected ? PermissionStatus::granted : PermissionStatus::notDetermined});
    }
    manifest.state = anyConnected ? ConnectorState::ready : ConnectorState::needsPermission;
    co_return manifest;
}

Task<void> BrowserConnector::sweep() {
    // Asking also takes the departures away from the broker, so the answer must be used here; a
    // second call would not name the same departure again.
    const std::set<BrowserKind> gone = broker_->noticeConnectionChange();
    if (gone.empty()) {
        co_return;
    }
    for (auto& [agentId, tabs] : openedTabs_) {
        // An app's entry stays even when its set becomes empty; `isOpenedTab` answers false for
        // both.
        std::erase_if(tabs, [&](const BrowserTabID& id) { return gone.contains(id.browser); });
    }
}

void BrowserConnector::setPolicies(const ConnectorPoliciesFrame<BrowserRules>& frame) {
    if (frame.connector != ConnectorID::browser) {
        return;
    }
    // Stored before the delegate hears of it, so a delegate that reads the store back finds the
    // new policies. With no delegate left, they are stored all the same.
    store_->update([&](BrowserConnectorState& state) { state.policies.apply(frame.agents); });
    if (auto delegate = delegate_.lock()) {
        delegate->connectorDidChange();
    }
}

Task<ResultFrame> BrowserConnector::handle(CallFrame frame) {
    std::optional<ConnectorFailure> failure;
    try {
        // `perform` takes the frame by reference. It is this coroutine's own parameter and
        // `perform` is awaited here, so the frame outlives every suspension inside.
        JSONObject value = co_await perform(frame);
        co_return ResultFrame{frame.id, CallOutcome::success(std::move(value))};
    } catch (const ConnectorError& error) {
        failure = error.failure();
    } catch (const std::exception& error) {
        failure = ConnectorError::internalError(error.what()).failure();
    }
    co_return ResultFrame{frame.id, CallOutcome::failure(std::move(*failure))};
}

Task<JSONObject> BrowserConnector::perform(const CallFrame& frame) {
    const std::optional<BrowserTool> tool = fromRawValue<BrowserTool>(frame.tool);
    if (frame.connector != ConnectorID::browser || !tool) {
        throw ConnectorError::invalidArgument("The browser connector has no tool named " +
                                              frame.tool + ".");
    }
    if (!frame.agent) {
        throw ConnectorError::invalidArgument(std::string(rawValue(*tool)) + " needs an app.");
    }
    const CallAgent& agent = *frame.agent;
    // The gate must come before the reservation, because it counts reservations too: with a cap of
    // 5 and 4 stamps, a call that reserved first would count itself, reach 5 and be refused.
    // Nothing suspends between the two steps, so no other call on the loop can take the last place
    // in between.
    BrowserPolicy held = policy(agent.agentId, *tool);
    // Counted from the gate to the end of the send, so actions under way share the cap.
    ActionReservation reservation;
    if (isAction(*tool)) {
        // Reading tools keep the empty reservation, whose release does nothing. If decoding the
        // arguments throws below, the destructor gives the place back.
        reservation = ActionReservation(this, agent.agentId);
    }
    // Arguments are decoded after the gate, so an app without access gets the refusal even when
    // its arguments are malformed.
    switch (*tool) {
        case BrowserTool::listTabs:
            co_return encodeToolResult(
                co_await listTabs(held, agent, decodeToolArguments<ListTabsArguments>(frame)));
        case BrowserTool::openPage:
            co_return encodeToolResult(
                co_await openPage(held, agent, decodeToolArguments<OpenPageArguments>(frame)));
        case BrowserTool::navigate:
            co_return encodeToolResult(
                co_await navigate(held, agent, decodeToolArguments<NavigateArguments>(frame)));
        case BrowserTool::readPage:
            co_return encodeToolResult(
                co_await readPage(held, agent, decodeToolArguments<ReadPageArguments>(frame)));
        case BrowserTool::screenshotTab:
            co_return encodeToolResult(
                co_await screenshotTab(held, agent, decodeToolArguments<TabArguments>(frame)));
        case BrowserTool::click:
            // The reservation moves into the tool, which then decides when the place is given
            // back; the one left here is empty.
            co_return encodeToolResult(co_await click(
                held, agent, decodeToolArguments<ClickArguments>(frame), std::move(reservation)));
        case BrowserTool::typeText:
            co_return encodeToolResult(
                co_await typeText(held, agent, decodeToolArguments<TypeTextArguments>(frame),
                                  std::move(reservation)));
        case BrowserTool::closeTab:
            co_return encodeToolResult(
                co_await closeTab(held, agent, decodeToolArguments<TabArguments>(frame)));
    }
    throw ConnectorError::invalidArgument("The browser connector has no tool named " + frame.tool +
                                          ".");
}

BrowserPolicy BrowserConnector::policy(const std::string& agentId, BrowserTool tool) const {
    const BrowserConnectorState state = store_->state();
    const std::optional<BrowserPolicy> held = state.policies.effective(agentId);
    // No policy, access off and a policy without rule sets give the same message, so the app can't
    // tell them apart.
    if (!held || held->access == AccessLevel::off || held->ruleSets.empty()) {
        throw ConnectorError::hiddenByRules("This app may not use the browser.");
    }
    if (isAction(tool)) {
        if (held->access != AccessLevel::write) {
            throw ConnectorError::changeNotAllowed(
                "This app may read pages but not click or type.");
        }
        const std::int64_t cap = actionsPerDay(*held);
        // Stamps are finished actions and reservations are those under way. With a cap of 20, 18
        // stamps and 2 reservations make 20, so the next action is refused even though neither
        // running one has been recorded.
        const std::int64_t count =
            state.actions.count(agentId, nowMilliseconds()) + reservedActions(agentId);
        if (count >= cap) {
            throw ConnectorError::rateLimited("The user lets this app click or type " +
                                              std::to_string(cap) +
                                              " times a day, and it reached that.");
        }
    }
    return *held;
}

Task<JSONValue> BrowserConnector::send(std::string action, JSONObject arguments, BrowserKind to) {
    ExtensionResult result =
        co_await broker_->send(std::move(action), std::move(arguments), to, commandTimeout_);
    // A time-out also arrives as a result that is not ok, so it leaves through the throw below
    // like a failure the extension reported.
    if (result.ok) {
        co_return result.value ? std::move(*result.value) : JSONValue(JSONObject{});
    }
    const ExtensionFailure failure =
        result.error.value_or(ExtensionFailure{"INTERNAL", "The extension failed."});
    throw mappedFailure(failure, to);
}

BrowserKind BrowserConnector::connectedBrowser(std::optional<BrowserKind> named) const {
    const std::vector<BrowserKind> connected = broker_->connectedBrowsers();
    if (!named) {
        if (connected.empty()) {
            throw ConnectorError::needsPermission(
                "No browser has the Orvell extension connected. The user can turn it on in Safari "
                "or Chrome.");
        }
        return connected.front();
    }
    // A named browser is never swapped for another: asking for Chrome while only Safari is
    // connected fails.
    if (std::find(connected.begin(), connected.end(), *named) == connected.end()) {
        throw ConnectorError::needsPermission("The Orvell extension isn't connected in " +
                                              std::string(displayName(*named)) +
                                              ". The user can turn it on there.");
    }
    return *named;
}

// Adds the stamp but leaves `reservations_` alone. The caller has to release its reservation
// before it next suspends, or the gate counts the same action twice.
void BrowserConnector::recordAction(const std::string& agentId) {
    const std::int64_t now = nowMilliseconds();
    store_->update([&](BrowserConnectorState& state) { state.actions.record(agentId, now); });
}

bool BrowserConnector::isOpenedTab(const std::string& agentId, const BrowserTabID& id) const {
    auto it = openedTabs_.find(agentId);
    return it != openedTabs_.end() && it->second.contains(id);
}

std::int64_t BrowserConnector::reservedActions(const std::string& agentId) const {
    auto it = reservations_.find(agentId);
    return it == reservations_.end() ? 0 : it->second;
}

std::int64_t BrowserConnector::nowMilliseconds() const {
    // Wall time, because the stamps are saved and must still compare correctly in a later run.
    return wholeMilliseconds(now_());
}

BrowserConnector::ActionReservation::ActionReservation(BrowserConnector* connector,
                                                       std::string agentId)
    : connector_(connector), agentId_(std::move(agentId)) {
    // Creates the entry at zero on an app's first action. It reads the member, since the parameter
    // has been moved from. The raw pointer means the connector must outlive the reservation.
    ++connector_->reservations_[agentId_];
}

// Emptying the source makes its destructor do nothing; otherwise one place would be given back
// twice.
BrowserConnector::ActionReservation::ActionReservation(ActionReservation&& other) noexcept
    : connector_(std::exchange(other.connector_, nullptr)), agentId_(std::move(other.agentId_)) {}

BrowserConnector::ActionReservation& BrowserConnector::ActionReservation::operator=(
    ActionReservation&& other) noexcept {
    // Without this test, assigning a reservation to itself would release the very place it should
    // keep.
    if (this != &other) {
        release();
        connector_ = std::exchange(other.connector_, nullptr);
        agentId_ = std::move(other.agentId_);
    }
    return *this;
}

// Can be called early and again by the destructor: the null pointer set at the end makes later
// calls do nothing. With two actions under way the count goes from 2 to 1 and the entry stays; at
// 0 it is erased, so the map holds only apps with running actions.
void BrowserConnector::ActionReservation::release() {
    if (connector_ == nullptr) {
        return;
    }
    auto it = connector_->reservations_.find(agentId_);
    if (it != connector_->reservations_.end() && --it->second <= 0) {
        connector_->reservations_.erase(it);
    }
    connector_ = nullptr;
}

}  // namespace orvell::browser

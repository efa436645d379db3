#include "agents/reminders/RemindersAgentConnector.hpp"

#include "connectors/reminders/RemindersChangeWatcher.hpp"
#include "connectors/reminders/RemindersDiagnostics.hpp"
#include "connectors/reminders/VdirChangeSource.hpp"
#include "connectors/reminders/VdirRemindersStore.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/InotifyFileEventSource.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/system/SystemVersion.hpp"

namespace orvell {

std::filesystem::path RemindersAgentConnector::configuredFolder(const UserDefaults& defaults) {
    const std::optional<std::string> folder = defaults.string(kFolderDefault);
    if (folder && !folder->empty()) {
        return *folder;
    }
    return applicationSupportFolder() / "calendars";
}

std::shared_ptr<RemindersAgentConnector> RemindersAgentConnector::make(
    const RemindersAgentPlaces& places, SerialQueue& queue) {
    auto hosted = std::make_shared<RemindersAgentConnector>(places, queue);
    hosted->connector_->setDelegate(std::weak_ptr<reminders::RemindersConnectorDelegate>(hosted));
    return hosted;
}

RemindersAgentConnector::RemindersAgentConnector(const RemindersAgentPlaces& places,
                                                 SerialQueue& queue)
    : watch_(places.watch), scanTurn_(places.scanTurn), queue_(queue) {
    // One zone for the store and the connector, taken once: a later change of the system's
    // zone reaches them after a restart.
    const TimeZone zone = places.zone.value_or(TimeZone::local());
    reminders::VdirRemindersStoreOptions options;
    options.root = places.folder;
    options.zone = zone;
    options.permissionsFile = places.permissions;
    store_ = std::make_shared<reminders::VdirRemindersStore>(std::move(options));
    connector_ = std::make_unique<reminders::RemindersConnector>(
        store_, std::make_shared<reminders::RemindersStateStore>(places.state), zone,
        [] { return std::chrono::system_clock::now(); });
}

RemindersAgentConnector::~RemindersAgentConnector() {
    stop();
}

void RemindersAgentConnector::start() {
    if (!watch_ || watcherLoop_) {
        return;
    }
    watcherLoop_ = std::make_unique<AsioLoop>();
    events_ = std::make_unique<InotifyFileEventSource>();
    changes_ =
        std::make_shared<reminders::VdirChangeSource>(store_->root(), *events_, *watcherLoop_);
    // Each wake-up queues a scan on the agent's queue; its events leave through the delegate.
    // The watcher is gone before the queue closes, and the connector outlives the queue's work.
    watcher_ = reminders::RemindersChangeWatcher::make(
        changes_, *watcherLoop_, [this] { queue_.post([this] { scanInTurns(); }); });
    watcherLoop_->post([changes = changes_, watcher = watcher_] {
        changes->start();
        watcher->start();
    });
    watcherThread_ = std::thread([loop = watcherLoop_.get()] { loop->run(); });
}

void RemindersAgentConnector::stop() {
    // Turns of a scan still queued do nothing, and queue nothing more.
    stopped_ = true;
    if (!watcherLoop_) {
        return;
    }
    // The watcher and the change source close their watches on their loop, which ends after.
    watcherLoop_->post([this, loop = watcherLoop_.get()] {
        watcher_.reset();
        changes_.reset();
        loop->post([loop] { loop->stop(); });
    });
    watcherThread_.join();
    events_.reset();
    watcherLoop_.reset();
}

ConnectorManifest RemindersAgentConnector::manifest() {
    return connector_->manifest();
}

void RemindersAgentConnector::setPolicies(ConnectorPoliciesFrame<JSONValue> frame) {
    // A frame for another connector drops the rules in force rather than keeping them.
    if (frame.connector != ConnectorID::reminders) {
        frame = ConnectorPoliciesFrame<JSONValue>{ConnectorID::reminders, {}};
    }
    connector_->setPolicies(frame);
}

void RemindersAgentConnector::policiesApplied() {
    // Changes the new rules bring into view go out as events through the hub.
    scanInTurns();
}

template <class Scan>
auto RemindersAgentConnector::scanningOneTurn(Scan scan) {
    decltype(scan()) result{};
    const bool cutShort = store_->withReadBudget(scanTurn_, [&] { result = scan(); });
    if (cutShort && !turnQueued_ && !stopped_) {
        turnQueued_ = true;
        queue_.post([this] {
            turnQueued_ = false;
            scanInTurns();
        });
    }
    return result;
}

void RemindersAgentConnector::scanInTurns() {
    if (!stopped_) {
        // A turn cut short ends as a scan without an answer: nothing is compared or sent.
        scanningOneTurn([this] { return connector_->scanForChanges(); });
    }
}

void RemindersAgentConnector::handle(CallFrame call, ResultCompletion done) {
    done(connector_->handle(call));
}

std::vector<DiagnosticCheck> RemindersAgentConnector::diagnostics() {
    return reminders::RemindersDiagnostics::run(connector_->store(), SystemVersion::current());
}

std::vector<EventFrame> RemindersAgentConnector::replayEvents(
    const std::optional<std::string>& afterEventId) {
    // The replayed events go out at once; the scan that follows them may take more turns.
    return scanningOneTurn([&] { return connector_->replayEvents(afterEventId); });
}

void RemindersAgentConnector::acknowledgeEvent(const std::string& eventId) {
    connector_->acknowledgeEvent(eventId);
}

ConnectorLocalStatus RemindersAgentConnector::localStatus() {
    return connector_->localStatus();
}

PermissionStatus RemindersAgentConnector::requestPermission(std::optional<PermissionKind> kind) {
    if (kind != PermissionKind::reminders) {
        return PermissionStatus::unknown;
    }
    return connector_->store().requestAccess();
}

void RemindersAgentConnector::connectorDidEmitEvent(const EventFrame& event) {
    if (std::shared_ptr<ConnectorDelegate> hub = delegate()) {
        hub->connectorDidEmitEvent(event);
    }
}

void RemindersAgentConnector::connectorDidChange() {
    if (std::shared_ptr<ConnectorDelegate> hub = delegate()) {
        hub->connectorDidChange();
    }
}

}  // namespace orvell

#pragma once

// The Reminders connector as the Reminders agent hosts it, built in this order: the task folder
// store (VdirRemindersStore) with the local time zone taken once, the state store, the connector
// with the same zone and the system clock, then the delegate, which hands events and changes to
// the agent's hub. The connector reads its rules itself, so the rule set is JSONValue.
//
// The folder watcher runs on a loop of its own; each wake-up queues a scan for changes on the
// agent's serial queue, where the tools run, so a scan never overlaps a call or another scan.
// A policies frame that reads is followed by a scan on the same queue, after its reply. `start`
// begins watching and `stop` ends it before the agent's queues close.
//
// A scan reads task files for at most one turn (`scanTurn`) at a time: when there is more to
// read, it gives the queue back and goes on in a later turn behind the work queued meanwhile,
// so files that are slow to read never hold up the tools.
//
// Permission requests: REMINDERS asks for access to the reminders; any other kind is UNKNOWN.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/HostedConnector.hpp"
#include "connectors/reminders/RemindersConnector.hpp"
#include "connectors/reminders/RemindersStateStore.hpp"
#include "platform/permissions/StandInPermissions.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "platform/time/TimeZone.hpp"

namespace orvell {

class FileEventSource;
class UserDefaults;

namespace reminders {
class RemindersChangeWatcher;
class VdirChangeSource;
class VdirRemindersStore;
}  // namespace reminders

struct RemindersAgentPlaces {
    // The root of the task folders (one sub-folder per list).
    std::filesystem::path folder;
    std::filesystem::path state = reminders::RemindersStateStore::defaultURL();
    std::filesystem::path permissions = StandInPermissions::standardLocation();
    // The zone due days and times are read in; the local zone when none.
    std::optional<TimeZone> zone;
    // Whether `start` watches the folder (tests that scan only after policies turn it off).
    bool watch = true;
    // How long one turn of a scan may go on reading task files not read before.
    std::chrono::milliseconds scanTurn{250};
};

class RemindersAgentConnector final : public HostedConnector<JSONValue>,
                                      public reminders::RemindersConnectorDelegate {
public:
    // The user default that names the task folder.
    static constexpr const char* kFolderDefault = "RemindersFolder";

    // The "RemindersFolder" default, else "calendars" in the data home, where calendar sync
    // tools commonly keep their collections.
    static std::filesystem::path configuredFolder(const UserDefaults& defaults);

    // Builds the connector; the watcher's scans run on `queue`, which outlives `stop`.
    static std::shared_ptr<RemindersAgentConnector> make(const RemindersAgentPlaces& places,
                                                         SerialQueue& queue);
    RemindersAgentConnector(const RemindersAgentPlaces& places, SerialQueue& queue);
    ~RemindersAgentConnector() override;

    reminders::RemindersConnector& connector() const { return *connector_; }
    reminders::VdirRemindersStore& store() const { return *store_; }

    void start() override;
    void stop() override;

    ConnectorManifest manifest() override;
    void setPolicies(ConnectorPoliciesFrame<JSONValue> frame) override;
    void policiesApplied() override;
    void handle(CallFrame call, ResultCompletion done) override;
    std::vector<DiagnosticCheck> diagnostics() override;
    std::vector<EventFrame> replayEvents(const std::optional<std::string>& afterEventId) override;
    void acknowledgeEvent(const std::string& eventId) override;
    ConnectorLocalStatus localStatus() override;
    PermissionStatus requestPermission(std::optional<PermissionKind> kind) override;

    // reminders::RemindersConnectorDelegate
    void connectorDidEmitEvent(const EventFrame& event) override;
    void connectorDidChange() override;

private:
    // Scans for one turn on the agent's queue; queues the next turn when there is more to read.
    void scanInTurns();
    // Runs `scan` for one turn; queues a later turn when it was cut short.
    template <class Scan>
    auto scanningOneTurn(Scan scan);

    bool watch_ = true;
    std::chrono::milliseconds scanTurn_;
    SerialQueue& queue_;
    // Touched on the queue only, but for `stopped_`, which `stop` sets.
    bool turnQueued_ = false;
    std::atomic<bool> stopped_{false};
    std::shared_ptr<reminders::VdirRemindersStore> store_;
    std::unique_ptr<reminders::RemindersConnector> connector_;

    // The watcher's loop and what runs on it; made by `start`, ended by `stop`.
    std::unique_ptr<AsioLoop> watcherLoop_;
    std::thread watcherThread_;
    std::unique_ptr<FileEventSource> events_;
    std::shared_ptr<reminders::VdirChangeSource> changes_;
    std::shared_ptr<reminders::RemindersChangeWatcher> watcher_;
};

}  // namespace orvell

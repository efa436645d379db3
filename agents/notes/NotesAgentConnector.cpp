/*
 * Hosts a Notes connector for the agent: calls and policies go down to the connector, and its
 * change notices go up to the agent's hub. Setup takes two steps, because the connector refers
 * back to its host and that reference needs an owning shared pointer first. Scripting, permission
 * checks and diagnostics share one app object, so they work with the same store and the same
 * permissions.
 */
#include "agents/notes/NotesAgentConnector.hpp"

#include "connectors/notes/AppleEventNotesScripting.hpp"
#include "connectors/notes/NotesDiagnostics.hpp"
#include "connectors/notes/NotesPermissionProbe.hpp"
#include "connectors/notes/standin/StandInNotesWorkspace.hpp"
#include "platform/system/SystemVersion.hpp"

namespace orvell::notes {

NotesAgentConnector::NotesAgentConnector(const Places& places) : storeFile_(places.store) {
    app_ = std::make_shared<StandInNotesApp>(
        places.store, std::make_shared<StandInPermissions>(places.permissions));
    auto scripting = std::make_shared<AppleEventNotesScripting>(app_);
    auto state = std::make_shared<NotesStateStore>(places.state);
    // The probe below holds the app weakly, so the closure alone does not keep it alive. Once the
    // app is gone the answer is unknown.
    std::weak_ptr<StandInNotesApp> host = app_;
    connector_ = std::make_shared<NotesConnector>(
        std::move(scripting), std::move(state),
        [host] {
            const auto app = host.lock();
            return app ? NotesPermissionProbe::automation(*app, false) : PermissionStatus::unknown;
        },
        [] { return std::chrono::system_clock::now(); });
}

std::shared_ptr<NotesAgentConnector> NotesAgentConnector::make(const Places& places) {
    // The constructor is private, so std::make_shared can't reach it and plain new is used.
    std::shared_ptr<NotesAgentConnector> hosted(new NotesAgentConnector(places));
    // This can't move into the constructor, where no shared pointer owns the object yet. The link
    // is weak because the host owns the connector; a strong one back would keep both alive
    // forever.
    hosted->connector_->setDelegate(std::weak_ptr<NotesConnectorDelegate>(hosted));
    return hosted;
}

ConnectorManifest NotesAgentConnector::manifest() {
    return connector_->manifest();
}

void NotesAgentConnector::setPolicies(ConnectorPoliciesFrame<NotesRules> frame) {
    // A frame for another connector drops the rules in force rather than keeping them.
    if (frame.connector != ConnectorID::notes) {
        frame = ConnectorPoliciesFrame<NotesRules>{ConnectorID::notes, {}};
    }
    connector_->setPolicies(frame);
}

void NotesAgentConnector::handle(CallFrame call, ResultCompletion done) {
    // The completion runs on the calling thread before this method returns.
    done(connector_->handle(call));
}

std::vector<DiagnosticCheck> NotesAgentConnector::diagnostics() {
    // A workspace is built for each run from the kept path, as in requestPermission.
    StandInNotesWorkspace workspace(storeFile_);
    return NotesDiagnostics::run(connector_->scripting(), *app_, SystemVersion::current(),
                                 workspace);
}

ConnectorLocalStatus NotesAgentConnector::localStatus() {
    return connector_->localStatus();
}

PermissionStatus NotesAgentConnector::requestPermission(std::optional<PermissionKind> kind) {
    // An empty optional is unequal to any kind, so a request that names no kind also answers
    // unknown, and no one is asked.
    if (kind != PermissionKind::automation) {
        return PermissionStatus::unknown;
    }
    StandInNotesWorkspace workspace(storeFile_);
    return NotesPermissionProbe::requestAutomation(*app_, workspace);
}

void NotesAgentConnector::connectorDidChange() {
    // The local shared pointer keeps the hub alive during the call; with no hub the notice is
    // dropped.
    if (const std::shared_ptr<ConnectorDelegate> hub = delegate()) {
        hub->connectorDidChange();
    }
}

}  // namespace orvell::notes

#pragma once

// The Notes agent's connector: NotesConnector over the stand-in Notes app, hosted by the agent
// template. Built in this order: the scripting bridge over the stand-in at its place (made fresh
// when missing), the state store at its default place, the connector (automation probed without
// asking, the system clock), then the delegate that tells every client when the connector changed.
// The Notes connector raises no events and runs no watcher or timer.
//
// Scripting runs on the agent's serial queue, never on the main loop: the stand-in needs no main
// thread and the queue already runs one call at a time.

#include <filesystem>
#include <memory>

#include "agents/common/AgentService.hpp"
#include "agents/common/HostedConnector.hpp"
#include "connectors/notes/NotesConnector.hpp"
#include "connectors/notes/standin/StandInNotesApp.hpp"
#include "kit/protocol/policy/NotesRules.hpp"

namespace orvell::notes {

class NotesAgentConnector final : public HostedConnector<NotesRules>,
                                  public NotesConnectorDelegate,
                                  public std::enable_shared_from_this<NotesAgentConnector> {
public:
    struct Places {
        std::filesystem::path store = StandInNotesApp::defaultLocation();
        std::filesystem::path state = NotesStateStore::defaultURL();
        std::filesystem::path permissions = StandInPermissions::standardLocation();
    };

    static std::shared_ptr<NotesAgentConnector> make(const Places& places);

    NotesConnector& connector() { return *connector_; }
    StandInNotesApp& app() { return *app_; }

    // HostedConnector
    ConnectorManifest manifest() override;
    void setPolicies(ConnectorPoliciesFrame<NotesRules> frame) override;
    void handle(CallFrame call, ResultCompletion done) override;
    std::vector<DiagnosticCheck> diagnostics() override;
    ConnectorLocalStatus localStatus() override;
    PermissionStatus requestPermission(std::optional<PermissionKind> kind) override;

    // NotesConnectorDelegate
    void connectorDidChange() override;

private:
    explicit NotesAgentConnector(const Places& places);

    std::filesystem::path storeFile_;
    std::shared_ptr<StandInNotesApp> app_;
    std::shared_ptr<NotesConnector> connector_;
};

}  // namespace orvell::notes

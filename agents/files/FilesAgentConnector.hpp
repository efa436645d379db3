#pragma once

// The Files connector as the Files agent hosts it. Tool calls, the manifest, rules, diagnostics
// and the local status come from the agent's serial queue; the person's shared-folder requests
// and permission requests from its settings queue. The connector's own change notices go to the
// agent's hub, which tells every connected application.
//
// A settings request that doesn't read answers the current folders with "The request didn't
// decode." and changes nothing. A permission request answers UNKNOWN for anything but
// FILES_AND_FOLDERS; for that it asks again for every wanted folder whose access is open and
// answers GRANTED when a folder is shared, else NOT_DETERMINED.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/HostedConnector.hpp"
#include "connectors/files/FilesConnector.hpp"
#include "kit/protocol/policy/FilesRules.hpp"

namespace orvell {

class FilesAgentConnector final : public HostedConnector<FilesRules>,
                                  public files::FilesConnectorDelegate {
public:
    // The longest walk of the name search, which stands in when the main search can't answer.
    static constexpr std::int64_t kNameSearchMaximumVisited = 20000;

    // The parts of the agent program: the state and previous versions at their default places
    // in the data home, the person's home folder, the content walk with the name walk behind it,
    // the folder probe, the freedesktop Trash, the system clock, OrvellFilesExtract beside this
    // program and a disk whose items are all downloaded.
    static files::FilesConnectorParts programParts();

    // The connector over `parts`, reporting its changes to this object's delegate.
    static std::shared_ptr<FilesAgentConnector> make(files::FilesConnectorParts parts);

    files::FilesConnector& connector() const { return *connector_; }

    ConnectorManifest manifest() override;
    void setPolicies(ConnectorPoliciesFrame<FilesRules> frame) override;
    void handle(CallFrame call, ResultCompletion done) override;
    std::vector<DiagnosticCheck> diagnostics() override;
    ConnectorLocalStatus localStatus() override;
    PermissionStatus requestPermission(std::optional<PermissionKind> kind) override;
    std::string localSettings(const std::string& request) override;

    // files::FilesConnectorDelegate
    void connectorDidChange() override;

    explicit FilesAgentConnector(std::unique_ptr<files::FilesConnector> connector);

private:
    std::unique_ptr<files::FilesConnector> connector_;
};

}  // namespace orvell

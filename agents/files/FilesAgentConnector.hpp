#pragma once

// The Files connector as the Files agent hosts it. Tool calls, the manifest, rules, diagnostics
// and the local status come from the agent's serial queue; the person's shared-folder requests
// and permission requests from its settings queue. The connector's own change notices go to the
// agent's hub, which tells every connected application.
//
// A read of a document, PDF or picture leaves the serial queue once its file is open: the
// extraction program runs on the agent's extraction queue, so the calls behind it go on at once.
// A read that can't start there before its call's deadline (less the time the answer needs to
// travel) is answered "Orvell couldn't read that file.".
//
// A settings request that doesn't read answers the current folders with "The request didn't
// decode." and changes nothing. A permission request answers UNKNOWN for anything but
// FILES_AND_FOLDERS; for that it asks again for every wanted folder whose access is open and
// answers GRANTED when a folder is shared, else NOT_DETERMINED.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/HostedConnector.hpp"
#include "agents/files/ExtractionQueue.hpp"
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

    // What a queued read leaves of its call's deadline for the answer's way back.
    static constexpr std::chrono::milliseconds answerAllowance{1000};

    // The connector over `parts`, reporting its changes to this object's delegate, with an
    // extraction queue of `extractionWorkers` timed on `loop`.
    static std::shared_ptr<FilesAgentConnector> make(
        files::FilesConnectorParts parts, MainLoop& loop,
        std::size_t extractionWorkers = ExtractionQueue::defaultWorkers);

    files::FilesConnector& connector() const { return *connector_; }

    ConnectorManifest manifest() override;
    void setPolicies(ConnectorPoliciesFrame<FilesRules> frame) override;
    void handle(CallFrame call, ResultCompletion done) override;
    // Stops the extractions: running ones are killed, waiting ones answered.
    void stop() override;
    std::vector<DiagnosticCheck> diagnostics() override;
    ConnectorLocalStatus localStatus() override;
    PermissionStatus requestPermission(std::optional<PermissionKind> kind) override;
    std::string localSettings(const std::string& request) override;

    // files::FilesConnectorDelegate
    void connectorDidChange() override;

    FilesAgentConnector(std::unique_ptr<files::FilesConnector> connector,
                        std::unique_ptr<ExtractionQueue> extractions);

private:
    std::unique_ptr<files::FilesConnector> connector_;
    std::unique_ptr<ExtractionQueue> extractions_;
};

}  // namespace orvell

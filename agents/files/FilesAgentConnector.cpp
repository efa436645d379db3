#include "agents/files/FilesAgentConnector.hpp"

#include <algorithm>
#include <chrono>

#include "connectors/files/CloudItems.hpp"
#include "connectors/files/ContentExtractor.hpp"
#include "connectors/files/ContentWalkFileSearch.hpp"
#include "connectors/files/FilesBackups.hpp"
#include "connectors/files/FilesDiagnostics.hpp"
#include "connectors/files/FilesStateStore.hpp"
#include "connectors/files/FolderAccess.hpp"
#include "connectors/files/FreedesktopTrash.hpp"
#include "connectors/files/NameWalkFileSearch.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/files/ApplicationSupport.hpp"

namespace orvell {

files::FilesConnectorParts FilesAgentConnector::programParts() {
    using namespace files;
    FilesConnectorParts parts;
    parts.home = homeFolder();
    parts.now = [] { return std::chrono::system_clock::now(); };
    parts.store = std::make_shared<FilesStateStore>(FilesStateStore::defaultURL(), parts.home);
    parts.backups = std::make_shared<FilesBackups>(FilesBackups::defaultDirectory(), parts.now);
    parts.search = std::make_shared<ContentWalkFileSearch>();
    parts.fallbackSearch = std::make_shared<NameWalkFileSearch>(kNameSearchMaximumVisited);
    parts.probe = FolderAccess::probe;
    parts.trash = [trash = FreedesktopTrash()](int folder, const std::string& name,
                                               const std::filesystem::path& original) {
        trash.trash(folder, name, original);
    };
    parts.extractor = std::make_shared<ContentExtractor>();
    parts.cloudItems = std::make_shared<LocalCloudItems>();
    return parts;
}

std::shared_ptr<FilesAgentConnector> FilesAgentConnector::make(files::FilesConnectorParts parts) {
    auto hosted = std::make_shared<FilesAgentConnector>(
        std::make_unique<files::FilesConnector>(std::move(parts)));
    hosted->connector_->setDelegate(std::weak_ptr<files::FilesConnectorDelegate>(hosted));
    return hosted;
}

FilesAgentConnector::FilesAgentConnector(std::unique_ptr<files::FilesConnector> connector)
    : connector_(std::move(connector)) {}

ConnectorManifest FilesAgentConnector::manifest() {
    return connector_->manifest();
}

void FilesAgentConnector::setPolicies(ConnectorPoliciesFrame<FilesRules> frame) {
    connector_->setPolicies(frame);
}

void FilesAgentConnector::handle(CallFrame call, ResultCompletion done) {
    done(connector_->handle(call));
}

std::vector<DiagnosticCheck> FilesAgentConnector::diagnostics() {
    return files::FilesDiagnostics::run(*connector_);
}

ConnectorLocalStatus FilesAgentConnector::localStatus() {
    return connector_->localStatus();
}

PermissionStatus FilesAgentConnector::requestPermission(std::optional<PermissionKind> kind) {
    if (kind != PermissionKind::filesAndFolders) {
        return PermissionStatus::unknown;
    }
    // The reply's error doesn't matter here: what counts is whether a folder is shared now.
    const SharedFolderReply reply = connector_->localSettings(
        SharedFolderRequest{SharedFolderAction::askAll, std::nullopt, std::nullopt, std::nullopt});
    const bool shared =
        std::any_of(reply.folders.begin(), reply.folders.end(),
                    [](const SharedFolderInfo& folder) { return folder.isShared(); });
    return shared ? PermissionStatus::granted : PermissionStatus::notDetermined;
}

std::string FilesAgentConnector::localSettings(const std::string& request) {
    const std::optional<SharedFolderRequest> decoded =
        ConnectorPayload::decodeIfValid<SharedFolderRequest>(request);
    if (!decoded) {
        return ConnectorPayload::encode(
            SharedFolderReply::requestDidNotDecode(connector_->folderInfos()));
    }
    return ConnectorPayload::encode(connector_->localSettings(*decoded));
}

void FilesAgentConnector::connectorDidChange() {
    if (std::shared_ptr<ConnectorDelegate> delegate = this->delegate()) {
        delegate->connectorDidChange();
    }
}

}  // namespace orvell

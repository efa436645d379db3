/*
 * Hosts the Files connector and splits each call in two stages. The connector begins the call on
 * the caller's thread and yields either a finished result, answered at once, or a pending read. A
 * pending read becomes a job for the extraction queue, whose run and expire ends both turn it into
 * a result through `finishRead`. Settings and permission requests go straight to the connector,
 * and its change notices travel back through this object to the delegate.
 */
#include "agents/files/FilesAgentConnector.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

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
    // Set before the store, which is built from it; likewise `now` comes before the backups.
    parts.home = homeFolder();
    parts.now = [] { return std::chrono::system_clock::now(); };
    parts.store = std::make_shared<FilesStateStore>(FilesStateStore::defaultURL(), parts.home);
    parts.backups = std::make_shared<FilesBackups>(FilesBackups::defaultDirectory(), parts.now);
    parts.search = std::make_shared<ContentWalkFileSearch>();
    parts.fallbackSearch = std::make_shared<NameWalkFileSearch>(kNameSearchMaximumVisited);
    parts.probe = FolderAccess::probe;
    // The closure owns its `FreedesktopTrash`, so the part stays usable after this function
    // returns.
    parts.trash = [trash = FreedesktopTrash()](int folder, const std::string& name,
                                               const std::filesystem::path& original) {
        trash.trash(folder, name, original);
    };
    parts.extractor = std::make_shared<ContentExtractor>();
    parts.cloudItems = std::make_shared<LocalCloudItems>();
    return parts;
}

std::shared_ptr<FilesAgentConnector> FilesAgentConnector::make(files::FilesConnectorParts parts,
                                                               MainLoop& loop,
                                                               std::size_t extractionWorkers) {
    auto hosted = std::make_shared<FilesAgentConnector>(
        std::make_unique<files::FilesConnector>(std::move(parts)),
        std::make_unique<ExtractionQueue>(loop, extractionWorkers));
    // The connector can be given its delegate only once a shared pointer owns the object, so this
    // can't happen in the constructor. The weak pointer keeps the object and the connector it owns
    // from holding each other alive.
    hosted->connector_->setDelegate(std::weak_ptr<files::FilesConnectorDelegate>(hosted));
    return hosted;
}

FilesAgentConnector::FilesAgentConnector(std::unique_ptr<files::FilesConnector> connector,
                                         std::unique_ptr<ExtractionQueue> extractions)
    : connector_(std::move(connector)), extractions_(std::move(extractions)) {}

ConnectorManifest FilesAgentConnector::manifest() {
    return connector_->manifest();
}

void FilesAgentConnector::setPolicies(ConnectorPoliciesFrame<FilesRules> frame) {
    connector_->setPolicies(frame);
}

// `done` is called before this returns for a finished result. For a pending read it is called
// later, from an extraction worker or from wherever the job expires, so it must work on any of
// those threads.
void FilesAgentConnector::handle(CallFrame call, ResultCompletion done) {
    std::variant<ResultFrame, files::PendingRead> started = connector_->begin(call);
    if (ResultFrame* result = std::get_if<ResultFrame>(&started)) {
        done(std::move(*result));
        return;
    }
    // Exactly one of the job's two ends runs, and takes the read.
    auto read =
        std::make_shared<files::PendingRead>(std::get<files::PendingRead>(std::move(started)));
    // The job holds shared copies of the extractor and the read and never `this`, so it needs
    // nothing from this object when it runs.
    const std::shared_ptr<files::ContentExtractor> extractor = connector_->extractor();
    ExtractionQueue::Job job;
    // `done` is copied into both ends because either may be the one to answer.
    job.run = [read, extractor, done](std::stop_token stop) {
        files::ExtractionAnswer answer =
            extractor->extract(read->file.get(), *read->request, std::move(stop));
        done(files::FilesConnector::finishRead(std::move(*read), std::move(answer)));
    };
    // Answers as an unreadable file without starting the extractor.
    job.expire = [read, done] {
        done(files::FilesConnector::finishRead(
            std::move(*read),
            files::ExtractionAnswer::failure(files::ExtractionAnswer::unreadable)));
    };
    // The deadline comes from the service: a day at most, as the application waits no longer.
    const std::chrono::milliseconds deadline(
        std::clamp<std::int64_t>(call.deadlineMilliseconds, 0, 86'400'000));
    // A deadline of 30000 ms leaves 29000 ms to start in. One of 600 ms would give -400, which
    // becomes 0, so the job expires unless a worker takes it almost at once. The clamp above also
    // turns a negative deadline into 0.
    const auto startWithin = std::max(deadline - answerAllowance, std::chrono::milliseconds(0));
    extractions_->post(std::move(job), startWithin);
}

// Blocks until the running jobs have returned, since the queue joins its workers.
void FilesAgentConnector::stop() {
    extractions_->stop();
}

std::vector<DiagnosticCheck> FilesAgentConnector::diagnostics() {
    return files::FilesDiagnostics::run(*connector_);
}

ConnectorLocalStatus FilesAgentConnector::localStatus() {
    return connector_->localStatus();
}

PermissionStatus FilesAgentConnector::requestPermission(std::optional<PermissionKind> kind) {
    // An absent kind compares unequal too, so it also answers unknown and asks for nothing.
    if (kind != PermissionKind::filesAndFolders) {
        return PermissionStatus::unknown;
    }
    // The reply's error doesn't matter here: what counts is whether a folder is shared now.
    const SharedFolderReply reply = connector_->localSettings(
        SharedFolderRequest{SharedFolderAction::askAll, std::nullopt, std::nullopt, std::nullopt});
    // With no folders at all `any_of` is false, which answers not determined.
    const bool shared =
        std::any_of(reply.folders.begin(), reply.folders.end(),
                    [](const SharedFolderInfo& folder) { return folder.isShared(); });
    return shared ? PermissionStatus::granted : PermissionStatus::notDetermined;
}

std::string FilesAgentConnector::localSettings(const std::string& request) {
    const std::optional<SharedFolderRequest> decoded =
        ConnectorPayload::decodeIfValid<SharedFolderRequest>(request);
    // A request that fails to decode never reaches the connector's settings; the reply is built
    // from the folders as they stand.
    if (!decoded) {
        return ConnectorPayload::encode(
            SharedFolderReply::requestDidNotDecode(connector_->folderInfos()));
    }
    return ConnectorPayload::encode(connector_->localSettings(*decoded));
}

void FilesAgentConnector::connectorDidChange() {
    // The shared pointer keeps the delegate alive through the call; without one the notice is
    // dropped.
    if (std::shared_ptr<ConnectorDelegate> delegate = this->delegate()) {
        delegate->connectorDidChange();
    }
}

}  // namespace orvell

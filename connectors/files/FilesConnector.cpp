/*
 * Answers tool calls on shared folders and keeps the list of those folders. A call enters through
 * handle or begin, is matched to a tool and the calling app's policy in runTool, and comes back as
 * a result frame or as a pending read whose content still has to be extracted. Folder records and
 * policies live in the store. Tools reach a folder through sharedRoots and the visible and
 * changeable checks built on it, which trust the saved permission status, so that status has to be
 * brought up to date by refreshStatuses or reprobe.
 */
#include "connectors/files/FilesConnector.hpp"

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "connectors/files/ContentExtractor.hpp"
#include "connectors/files/FilesBackups.hpp"
#include "connectors/files/FolderAccess.hpp"
#include "connectors/files/FolderBookmark.hpp"
#include "connectors/files/FreedesktopTrash.hpp"
#include "connectors/files/SharedFolders.hpp"
#include "platform/files/ApplicationSupport.hpp"

namespace orvell::files {

namespace {

constexpr const char* kNoRulesMessage = "This Mac has no Files rules for this app.";
// Shown when a switch request lacks a field or names an id the store doesn't hold.
constexpr const char* kNotInListMessage = "That folder isn't in the list any more.";

}  // namespace

// Each part left out gets a working default, so a caller supplies only what it wants to replace.
// An empty home path counts as left out. The search parts and afterResolving have no default here
// and stay as given, even when empty.
FilesConnector::FilesConnector(FilesConnectorParts parts)
    : store_(std::move(parts.store)),
      backups_(std::move(parts.backups)),
      home_(parts.home.empty() ? homeFolder() : std::move(parts.home)),
      search_(std::move(parts.search)),
      fallbackSearch_(std::move(parts.fallbackSearch)),
      probe_(parts.probe ? std::move(parts.probe) : FolderAccess::probe),
      trash_(parts.trash ? std::move(parts.trash)
                         : [trash = FreedesktopTrash()](
                               int folder, const std::string& name,
                               const std::filesystem::path&
                                   original) { trash.trash(folder, name, original); }),
      now_(parts.now ? std::move(parts.now) : [] { return std::chrono::system_clock::now(); }),
      sleep_(parts.sleep
                 ? std::move(parts.sleep)
                 : [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }),
      cloudItems_(parts.cloudItems ? std::move(parts.cloudItems)
                                   : std::make_shared<LocalCloudItems>()),
      afterResolving_(std::move(parts.afterResolving)),
      extractor_(parts.extractor ? std::move(parts.extractor)
                                 : std::make_shared<ContentExtractor>()) {
    // The store and backups are filled in here rather than in the initialiser list because their
    // defaults need home_ and now_, which are certain to be set once the body runs.
    if (!store_) {
        store_ = std::make_shared<FilesStateStore>(std::nullopt, home_);
    }
    if (!backups_) {
        backups_ = std::make_shared<FilesBackups>(FilesBackups::defaultDirectory(), now_);
    }
}

// Only a weak reference is kept, so the connector never keeps its delegate alive. The mutex lets
// this run while another thread is reading the delegate.
void FilesConnector::setDelegate(std::weak_ptr<FilesConnectorDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

// Returns a strong reference, or null once the delegate is gone, so the caller can use it after
// the lock is released without it being destroyed midway.
std::shared_ptr<FilesConnectorDelegate> FilesConnector::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

// The mutex is already released when the delegate is called, so a delegate that calls setDelegate
// from inside connectorDidChange doesn't deadlock.
void FilesConnector::tellDelegate() {
    if (std::shared_ptr<FilesConnectorDelegate> delegate = this->delegate()) {
        delegate->connectorDidChange();
    }
}

std::int64_t FilesConnector::nowMilliseconds() const {
    return wholeMilliseconds(now_());
}

// ---- calls ----

ResultFrame FilesConnector::failureFrame(const std::string& id) {
    // Rethrows the exception being handled in order to sort it by type, so this may only be called
    // from inside a catch block; with no exception in flight, a bare throw ends the process.
    // ConnectorError comes first so that its own failure is kept, while other exceptions are
    // wrapped as internal errors.
    try {
        throw;
    } catch (const ConnectorError& error) {
        return ResultFrame{id, CallOutcome::failure(error.failure())};
    } catch (const std::exception& error) {
        return ResultFrame{
            id, CallOutcome::failure(ConnectorError::internalError(error.what()).failure())};
    } catch (...) {
        return ResultFrame{
            id, CallOutcome::failure(
                    ConnectorError::internalError("An unexpected error happened.").failure())};
    }
}

// Runs a call from start to finish on the calling thread. A caller that wants to extract elsewhere
// can use begin, run the extractor itself and then call finishRead.
ResultFrame FilesConnector::handle(const CallFrame& frame) {
    std::variant<ResultFrame, PendingRead> started = begin(frame);
    if (PendingRead* read = std::get_if<PendingRead>(&started)) {
        // The request is sure to be set here, since runTool hands back a PendingRead only when it
        // has one. The read keeps hold of the open file until finishRead takes it over.
        ExtractionAnswer answer = extractor_->extract(read->file.get(), *read->request);
        return finishRead(std::move(*read), std::move(answer));
    }
    return std::get<ResultFrame>(std::move(started));
}

// Whatever runTool throws becomes a failure frame with the call's id, so a refused or malformed
// call still gets an answer.
std::variant<ResultFrame, PendingRead> FilesConnector::begin(const CallFrame& frame) {
    try {
        std::variant<JSONObject, PendingRead> ran = runTool(frame);
        if (JSONObject* value = std::get_if<JSONObject>(&ran)) {
            return ResultFrame{frame.id, CallOutcome::success(std::move(*value))};
        }
        return std::get<PendingRead>(std::move(ran));
    } catch (...) {
        return failureFrame(frame.id);
    }
}

std::variant<JSONObject, PendingRead> FilesConnector::runTool(const CallFrame& frame) {
    // A frame meant for another connector is treated like an unknown tool name: both leave this
    // empty and get the same error.
    const std::optional<FilesTool> tool =
        frame.connector == ConnectorID::files ? fromRawValue<FilesTool>(frame.tool) : std::nullopt;
    if (!tool) {
        throw ConnectorError::invalidArgument("Files has no tool named " + frame.tool + ".");
    }
    // A call without an app comes from the rules editor, which has no policy to check. It may only
    // list folders; with any other tool it is refused before arguments are decoded.
    if (!frame.agent) {
        if (*tool == FilesTool::listFolders) {
            return rulesEditorAnswer(frame);
        }
        throw ConnectorError::invalidArgument(frame.tool + " needs an app.");
    }
    const std::string& agentId = frame.agent->agentId;
    // The policy is looked up afresh for each call and then used for the whole of it, so new rules
    // take effect from the next call.
    const std::optional<FilesPolicy> found = store_->state().policies.effective(agentId);
    if (!found) {
        // The kind of error follows the tool: without rules, a writing tool reports that changes
        // aren't allowed, and a reading tool that the content is hidden.
        throw isWrite(*tool) ? ConnectorError::changeNotAllowed(kNoRulesMessage)
                             : ConnectorError::hiddenByRules(kNoRulesMessage);
    }
    const FilesPolicy& policy = *found;
    switch (*tool) {
        case FilesTool::listFolders:
            return encodeToolResult(ListSharedFoldersResult{handleListFolders(policy)});
        case FilesTool::listFiles:
            return encodeToolResult(
                handleListFiles(decodeToolArguments<ListFilesArguments>(frame), policy));
        case FilesTool::searchFiles:
            return encodeToolResult(
                handleSearchFiles(decodeToolArguments<SearchFilesArguments>(frame), policy));
        case FilesTool::readFile: {
            PendingRead read =
                handleReadFile(decodeToolArguments<ReadFileArguments>(frame), policy);
            // Without a request there is nothing to extract, so the result is already complete and
            // is encoded at once.
            if (!read.request) {
                return encodeToolResult(read.result);
            }
            // handleReadFile gets only the arguments and the policy, so the id is added here; the
            // answer can then be matched to its call after extraction.
            read.callId = frame.id;
            return read;
        }
        case FilesTool::writeFile:
            return encodeToolResult(
                handleWriteFile(decodeToolArguments<WriteFileArguments>(frame), policy, agentId));
        case FilesTool::editFile:
            return encodeToolResult(
                handleEditFile(decodeToolArguments<EditFileArguments>(frame), policy, agentId));
        case FilesTool::moveFile:
            return encodeToolResult(
                handleMoveFile(decodeToolArguments<MoveFileArguments>(frame), policy, agentId));
        case FilesTool::trashFile:
            return encodeToolResult(
                handleTrashFile(decodeToolArguments<FilePathArguments>(frame), policy, agentId));
        case FilesTool::createFolder:
            return encodeToolResult(
                handleCreateFolder(decodeToolArguments<FilePathArguments>(frame), policy, agentId));
    }
    // Reached only if the tool value matches no case above; it keeps the function from ending
    // without a result.
    throw ConnectorError::invalidArgument("Files has no tool named " + frame.tool + ".");
}

JSONObject FilesConnector::rulesEditorAnswer(const CallFrame& frame) {
    // Only a literal true under "all" selects the full list, with statuses and unusable folders.
    // If the key is absent, false or not a boolean, the answer is the short list of folders that
    // can be used now.
    const JSONValue* all = frame.arguments.find("all");
    if (all != nullptr && all->boolValue() == true) {
        // Statuses are refreshed before folderInfos reads them, otherwise the reply would show
        // permissions as they were last saved.
        refreshStatuses();
        tellDelegate();
        return encodeToolResult(SharedFolderReply{folderInfos(), std::nullopt});
    }
    SharedFolderChoicesResult choices;
    for (const Root& root : sharedRoots()) {
        choices.folders.push_back(SharedFolderChoice{root.record.folderId, root.record.name,
                                                     SharedFolders::location(root.url, home_)});
    }
    return encodeToolResult(choices);
}

// ---- folders ----

std::filesystem::path FilesConnector::locate(const SharedFolderRecord& record) {
    // Finds where the folder is now, which may differ from the saved path. Any updated record is
    // saved on the way, so even callers that only read can write to the store. The record passed
    // in is not changed.
    SharedFolders::CurrentLocation current = SharedFolders::currentURL(record, home_);
    if (current.updated) {
        store_->update([&](FilesConnectorState& state) {
            // Looked up again by id inside the update, so a folder removed in the meantime is not
            // put back.
            if (SharedFolderRecord* stored = state.folder(record.folderId)) {
                *stored = *current.updated;
            }
        });
    }
    return current.location;
}

std::vector<FilesConnector::Root> FilesConnector::sharedRoots() {
    std::vector<Root> roots;
    for (const SharedFolderRecord& record : store_->state().folders) {
        // Uses the saved status and does not probe. A folder must be wanted, granted and present
        // on disk; failing any one of these leaves it out without an error.
        if (!record.wanted || record.status != PermissionStatus::granted) {
            continue;
        }
        std::filesystem::path url = locate(record);
        if (SharedFolders::exists(url)) {
            roots.push_back(Root{record, std::move(url)});
        }
    }
    return roots;
}

std::vector<FilesConnector::Root> FilesConnector::visibleRoots(const FilesPolicy& policy) {
    // An app with access off, or with no rule sets, sees nothing, and no folder is located for it.
    if (policy.access == AccessLevel::off || policy.ruleSets.empty()) {
        return {};
    }
    std::vector<Root> roots = sharedRoots();
    std::erase_if(roots, [&](const Root& root) { return !canSee(policy, root.record.folderId); });
    return roots;
}

FilesConnector::Root FilesConnector::visibleRoot(std::string_view folderId,
                                                 const FilesPolicy& policy) {
    // Unlike visibleRoots, which returns an empty list, this throws, because the caller asked for
    // one particular folder.
    if (policy.access == AccessLevel::off || policy.ruleSets.empty()) {
        throw ConnectorError::hiddenByRules("This app may not see files on this Mac.");
    }
    // Searches only usable folders, so one that is switched off, not granted or missing from disk
    // ends in the same not-found error as an id that never existed.
    for (Root& root : sharedRoots()) {
        if (root.record.folderId != folderId) {
            continue;
        }
        if (!canSee(policy, folderId)) {
            throw ConnectorError::hiddenByRules("This app may not see that folder.");
        }
        // The root is a reference into a temporary list, so it is moved out before that list goes
        // away.
        return std::move(root);
    }
    throw ConnectorError::notFound("There's no shared folder with that id. Use list_mac_folders.");
}

FilesConnector::Root FilesConnector::changeableRoot(std::string_view folderId,
                                                    const FilesPolicy& policy) {
    // Write access is checked before the folder is looked up, so a read-only app gets the change
    // refusal whatever id it sends. After that the folder must be visible, and then changeable
    // under the rules.
    if (policy.access != AccessLevel::write || policy.ruleSets.empty()) {
        throw ConnectorError::changeNotAllowed("This app may not change files on this Mac.");
    }
    Root root = visibleRoot(folderId, policy);
    if (!canChange(policy, folderId)) {
        throw ConnectorError::changeNotAllowed("This app may not change files in \u201C" +
                                               root.record.name + "\u201D.");
    }
    return root;
}

// Probes again only wanted folders that already have a yes or no. Those still undetermined or
// unknown are left for reprobe, which runs when the person asks.
void FilesConnector::refreshStatuses() {
    std::map<std::string, PermissionStatus> changed;
    for (const SharedFolderRecord& record : store_->state().folders) {
        if (!record.wanted || (record.status != PermissionStatus::granted &&
                               record.status != PermissionStatus::denied)) {
            continue;
        }
        const std::filesystem::path url = locate(record);
        if (!SharedFolders::exists(url)) {
            continue;
        }
        const PermissionStatus status = probe_(url);
        // An unknown probe result never replaces a known one: a granted folder that probes as
        // unknown stays granted, while one that probes as denied is recorded as denied.
        if (status == PermissionStatus::unknown || status == record.status) {
            continue;
        }
        changed.insert_or_assign(record.folderId, status);
    }
    if (changed.empty()) {
        return;
    }
    // The changes are applied in one update after all probing is done, and matched by id, so a
    // folder removed meanwhile is simply skipped.
    store_->update([&](FilesConnectorState& state) {
        for (SharedFolderRecord& record : state.folders) {
            if (auto it = changed.find(record.folderId); it != changed.end()) {
                record.status = it->second;
            }
        }
    });
}

// Lists every stored folder, including those switched off or missing, so that the person can still
// manage them. This is wider than sharedRoots, which serves the apps.
std::vector<SharedFolderInfo> FilesConnector::folderInfos() {
    std::vector<SharedFolderInfo> infos;
    for (const SharedFolderRecord& record : store_->state().folders) {
        const std::filesystem::path url = locate(record);
        infos.push_back(SharedFolderInfo{
            record.folderId, record.name, SharedFolders::location(url, home_), record.origin,
            record.wanted, record.status, !SharedFolders::exists(url)});
    }
    return infos;
}

ConnectorManifest FilesConnector::manifest() {
    // Must come before folderInfos, since the permissions and the ready state below are built from
    // the saved statuses.
    refreshStatuses();
    ConnectorManifest manifest;
    manifest.id = ConnectorID::files;
    manifest.name = "Files";
    manifest.version = std::string(manifestVersion);
    bool ready = false;
    for (const SharedFolderInfo& info : folderInfos()) {
        if (!info.wanted) {
            continue;
        }
        // A missing folder is reported as unknown even if its saved status is granted, because
        // that grant can't be confirmed while the folder is away.
        manifest.permissions.push_back(
            ConnectorPermission{PermissionKind::filesAndFolders, info.name, info.folderId,
                                info.missing ? PermissionStatus::unknown : info.status});
        // One usable folder is enough: with one folder granted and another denied, the connector
        // is ready. With no wanted folders it needs permission.
        ready = ready || (info.status == PermissionStatus::granted && !info.missing);
    }
    manifest.state = ready ? ConnectorState::ready : ConnectorState::needsPermission;
    for (FilesTool tool : allCases<FilesTool>()) {
        manifest.tools.emplace_back(rawValue(tool));
    }
    return manifest;
}

void FilesConnector::setPolicies(const ConnectorPoliciesFrame<FilesRules>& frame) {
    // Policies addressed to another connector are dropped without touching the store or telling
    // the delegate.
    if (frame.connector != ConnectorID::files) {
        return;
    }
    store_->update([&](FilesConnectorState& state) { state.policies.apply(frame.agents); });
    tellDelegate();
}

// ---- the person's requests ----

void FilesConnector::reprobe(const std::string& folderId) {
    // Probes one folder and saves whatever comes back, including unknown, which refreshStatuses
    // would ignore. An id that isn't stored, or a folder not on disk, leaves the saved status
    // alone.
    const FilesConnectorState state = store_->state();
    const SharedFolderRecord* record = state.folder(folderId);
    if (record == nullptr) {
        return;
    }
    const std::filesystem::path location = locate(*record);
    if (!SharedFolders::exists(location)) {
        return;
    }
    const PermissionStatus status = probe_(location);
    store_->update([&](FilesConnectorState& current) { current.setStatus(status, folderId); });
}

std::string FilesConnector::addChosenFolder(const std::filesystem::path& location) {
    // The choice is compared with the resolved location of each stored folder, so choosing a
    // folder already in the list switches it back on instead of adding it twice. Its id stays the
    // same, so rules that refer to that id still apply.
    const std::filesystem::path p = SharedFolders::standardised(location);
    for (const SharedFolderRecord& record : store_->state().folders) {
        if (SharedFolders::resolved(locate(record)) != p) {
            continue;
        }
        store_->update([&](FilesConnectorState& state) {
            if (SharedFolderRecord* stored = state.folder(record.folderId)) {
                stored->wanted = true;
            }
        });
        return record.folderId;
    }
    SharedFolderRecord added;
    added.folderId = SharedFolderRecord::newId();
    added.name = SharedFolders::location(p, home_) == "iCloud Drive" ? "iCloud Drive"
                                                                     : p.filename().native();
    added.origin = SharedFolderOrigin::chosen;
    added.path = p.native();
    // The bookmark is optional; if none can be made, the folder is still added with its path
    // alone.
    if (std::optional<FolderBookmark> bookmark = FolderBookmark::make(p)) {
        added.bookmark = Base64Data{bookmark->encode()};
    }
    added.wanted = true;
    // The folder can't be used yet, since sharedRoots accepts only granted ones. The caller
    // follows up with reprobe to settle the status.
    added.status = PermissionStatus::notDetermined;
    store_->update([&](FilesConnectorState& state) { state.folders.push_back(added); });
    return added.folderId;
}

SharedFolderReply FilesConnector::localSettings(const SharedFolderRequest& request) {
    // Problems with a request are returned as text beside the current list rather than thrown, so
    // the person sees both the message and the folders.
    std::optional<std::string> error;
    switch (request.action) {
        case SharedFolderAction::list:
            refreshStatuses();
            break;
        case SharedFolderAction::setWanted: {
            if (!request.folderId || !request.wanted ||
                store_->state().folder(*request.folderId) == nullptr) {
                error = kNotInListMessage;
                break;
            }
            const std::string& folderId = *request.folderId;
            const bool wanted = *request.wanted;
            store_->update([&](FilesConnectorState& state) {
                if (SharedFolderRecord* record = state.folder(folderId)) {
                    record->wanted = wanted;
                }
            });
            if (wanted) {
                // The state is read again after the update. A folder already granted needs no
                // probe; one with any other status, denied included, is tried again now that it is
                // wanted.
                const FilesConnectorState state = store_->state();
                const SharedFolderRecord* record = state.folder(folderId);
                if (record != nullptr && record->status != PermissionStatus::granted) {
                    reprobe(folderId);
                }
            }
            break;
        }
        case SharedFolderAction::askAll:
            for (const SharedFolderRecord& record : store_->state().folders) {
                // Denied folders are passed over here; switching one on again does probe it.
                if (record.wanted && (record.status == PermissionStatus::notDetermined ||
                                      record.status == PermissionStatus::unknown)) {
                    reprobe(record.folderId);
                }
            }
            break;
        case SharedFolderAction::add: {
            if (!request.path) {
                error = SharedFolders::ChoiceError::notAFolder().errorDescription();
                break;
            }
            auto choice =
                SharedFolders::validateChoice(std::filesystem::path(*request.path), home_);
            if (const auto* refused = std::get_if<SharedFolders::ChoiceError>(&choice)) {
                error = refused->errorDescription();
                break;
            }
            const std::string folderId = addChosenFolder(std::get<std::filesystem::path>(choice));
            // Runs for new and already listed folders alike, so both end up with a fresh status if
            // the folder is on disk.
            reprobe(folderId);
            break;
        }
        case SharedFolderAction::remove:
            // Removing without an id, or with one that isn't stored, changes nothing and is not an
            // error.
            if (request.folderId) {
                store_->update([&](FilesConnectorState& state) {
                    std::erase_if(state.folders, [&](const SharedFolderRecord& record) {
                        return record.folderId == *request.folderId;
                    });
                });
            }
            break;
    }
    // Sent after every action, including a plain list or a refused request, because refreshing or
    // locating folders may have changed the store as well.
    tellDelegate();
    return SharedFolderReply{folderInfos(), std::move(error)};
}

// ---- tools ----

std::vector<SharedFolderSummary> FilesConnector::handleListFolders(const FilesPolicy& policy) {
    // visibleRoots would return an empty list for this case; throwing first lets the app tell a
    // refusal from having no folders shared with it.
    if (policy.access == AccessLevel::off || policy.ruleSets.empty()) {
        throw ConnectorError::hiddenByRules("This app may not see files on this Mac.");
    }
    std::vector<SharedFolderSummary> summaries;
    for (const Root& root : visibleRoots(policy)) {
        const bool changeable = canChange(policy, root.record.folderId);
        // The size limit and the delete flag both depend on changeable: a read-only folder reports
        // a limit of 0 and no deleting, even if the policy allows deletes elsewhere.
        summaries.push_back(SharedFolderSummary{
            root.record.folderId, root.record.name, SharedFolders::location(root.url, home_),
            changeable, changeable ? FilesLimits::maximumChangeMegabytes : 0,
            changeable && allowsDelete(policy)});
    }
    return summaries;
}

}  // namespace orvell::files

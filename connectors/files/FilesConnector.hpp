#pragma once

// FilesConnector: the one object of the Files connector. Its agent makes it once with its parts,
// sets a delegate, and hands it every call frame, policies frame and shared-folder request. It
// keeps no data of its own: the shared folders, every app's policy and the change counter live in
// the FilesStateStore, read as a copy under the store's lock and changed under it.
//
// `handle` never fails: every failure becomes the result frame's failure. The agent calls
// `handle`, `manifest`, `setPolicies` and `localStatus` on its connector queue and
// `localSettings` and `folderInfos` on a second queue; the two meet only in the store. An agent
// that reads documents, PDFs and pictures elsewhere calls `begin` instead of `handle` and hands
// each read left waiting to its extractor, then to `finishRead`, on any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connectors/files/CloudItems.hpp"
#include "connectors/files/ContentExtractor.hpp"
#include "connectors/files/FileSearching.hpp"
#include "connectors/files/FilesPolicy.hpp"
#include "connectors/files/FilesScope.hpp"
#include "connectors/files/FilesStateStore.hpp"
#include "connectors/files/RootDirectory.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/connector/ToolCoding.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"
#include "kit/protocol/xpc/SharedFolderReply.hpp"
#include "kit/protocol/xpc/SharedFolderRequest.hpp"
#include "kit/schemas/FilesSchema.hpp"

namespace orvell::files {

class FilesBackups;  // keeps a copy of a file before a change tool changes it

// Told when the connector's picture (manifest, folder list) may have changed. Held weakly.
class FilesConnectorDelegate {
public:
    virtual ~FilesConnectorDelegate() = default;
    virtual void connectorDidChange() = 0;
};

// What the connector is made of. Every part has a default, so a new part changes no caller.
// `probe`, `trash` and `now` must be safe from any thread.
struct FilesConnectorParts {
    // None: a store in memory only, fresh for `home`.
    std::shared_ptr<FilesStateStore> store;
    // None: FilesBackups in FilesBackups::defaultDirectory() on the connector's clock.
    std::shared_ptr<FilesBackups> backups;
    // The person's home folder; empty: homeFolder().
    std::filesystem::path home;
    // The main search engine and the one asked when it gives no answer.
    std::shared_ptr<FileSearching> search;
    std::shared_ptr<FileSearching> fallbackSearch;
    // Whether the connector may open a folder (FolderAccess::probe).
    std::function<PermissionStatus(const std::filesystem::path&)> probe;
    // Moves the entry `name` of the folder open as `folder` (found at `original`) to the Trash,
    // never deleting it; throws on failure. None: FreedesktopTrash.
    std::function<void(int folder, const std::string& name, const std::filesystem::path& original)>
        trash;
    // The clock of the change counter and of waits.
    std::function<std::chrono::system_clock::time_point()> now;
    // Blocks the calling thread for a while (a wait for a download); none: the real sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Which items are only in the cloud; none: LocalCloudItems.
    std::shared_ptr<CloudItems> cloudItems;
    // Tests only: runs after a tool has resolved its path and before it uses what it resolved.
    std::function<void()> afterResolving;
    // Reads documents, PDFs and images for read_mac_file; none: the program beside this one.
    std::shared_ptr<ContentExtractor> extractor;
};

// A read_mac_file call that waits for the extraction program: the result so far, the file open
// for reading and what the program is to make of it (none: the result is complete).
struct PendingRead {
    std::string callId;
    ReadFileResult result;
    UniqueFd file;
    std::optional<ExtractionRequest> request;
};

class FilesConnector {
public:
    static constexpr std::string_view manifestVersion = "1";
    // How long a tool waits for a file's contents to arrive from the cloud, and how often it
    // looks again meanwhile.
    static constexpr std::chrono::milliseconds downloadWait{
        static_cast<std::int64_t>(FilesLimits::downloadWaitSeconds * 1000)};
    static constexpr std::chrono::milliseconds downloadPoll{500};

    // One usable shared folder: its record and where it is now.
    struct Root {
        SharedFolderRecord record;
        std::filesystem::path url;
    };

    explicit FilesConnector(FilesConnectorParts parts = {});
    FilesConnector(const FilesConnector&) = delete;
    FilesConnector& operator=(const FilesConnector&) = delete;

    void setDelegate(std::weak_ptr<FilesConnectorDelegate> delegate);
    std::shared_ptr<FilesConnectorDelegate> delegate() const;

    // Re-probes granted and refused folders first.
    ConnectorManifest manifest();
    // One info per stored folder, in stored order; probes nothing.
    std::vector<SharedFolderInfo> folderInfos();
    // Replaces every app's policy; a frame for another connector is ignored.
    void setPolicies(const ConnectorPoliciesFrame<FilesRules>& frame);
    ConnectorLocalStatus localStatus() const { return {}; }
    // The person's requests about the shared folders; never fails.
    SharedFolderReply localSettings(const SharedFolderRequest& request);
    ResultFrame handle(const CallFrame& frame);
    // `handle` up to the extraction program: the call's result, or a read that waits for the
    // program. A file the extractor remembers as too slow is answered at once.
    std::variant<ResultFrame, PendingRead> begin(const CallFrame& frame);
    // The waiting read's result from the program's answer.
    static ResultFrame finishRead(PendingRead read, ExtractionAnswer answer);
    // The extractor `handle` runs; agents that extract elsewhere run the same one.
    const std::shared_ptr<ContentExtractor>& extractor() const { return extractor_; }

    // ---- shared by the tools ----

    // The checks, the argument decoding, the tool and the result encoding; throws
    // ConnectorError or any platform error. A read of a document, PDF or picture stops before
    // the extraction program and answers what it waits for.
    std::variant<JSONObject, PendingRead> runTool(const CallFrame& frame);

    // Wanted, granted folders that exist as directories, in stored order.
    std::vector<Root> sharedRoots();
    // The shared roots every rule set lets the app see; none without access.
    std::vector<Root> visibleRoots(const FilesPolicy& policy);
    // The folder lookup of every tool: HIDDEN_BY_RULES or NOT_FOUND.
    Root visibleRoot(std::string_view folderId, const FilesPolicy& policy);
    // The folder lookup of the change tools: also CHANGE_NOT_ALLOWED.
    Root changeableRoot(std::string_view folderId, const FilesPolicy& policy);
    // Probes wanted GRANTED and DENIED folders again and stores what changed.
    void refreshStatuses();
    // Where a stored folder is now; stores the record again when it had to be updated.
    std::filesystem::path locate(const SharedFolderRecord& record);
    // Probes one folder again (when it exists) and stores the status.
    void reprobe(const std::string& folderId);
    // The folder id that now stands for a validated folder: an existing record switched on, or
    // a new one.
    std::string addChosenFolder(const std::filesystem::path& location);

    // An item named by an app's path, resolved beneath its shared folder.
    struct Resolved {
        std::vector<std::string> components;
        std::filesystem::path url;  // the root's location followed by the components
        UniqueFd fd;                // the item (O_PATH); none for a missing last component
        UniqueFd parent;            // the folder that holds it (O_PATH); none for the root
        std::optional<FilesScope::Item> item;
    };

    // Never-shown and hidden components: NOT_FOUND, HIDDEN_BY_RULES.
    static void checkComponents(const std::vector<std::string>& components,
                                const FilesPolicy& policy);
    // Resolves `path` step by step beneath `directory` (the root's folder): each step is opened
    // by the kernel beneath the root, so no step leads outside. With `mustExist` false a missing
    // last component gives its location without an fd.
    Resolved resolve(const std::optional<std::string>& path, const Root& root,
                     const RootDirectory& directory, const FilesPolicy& policy, bool mustExist);
    // The target of a new file or folder: its parent must be a folder that exists.
    Resolved resolveNew(const std::optional<std::string>& path, const Root& root,
                        const RootDirectory& directory, const FilesPolicy& policy, bool isFolder);
    // Folders first, then names in the order the file manager shows them (the current locale's,
    // numbers by value).
    static bool listingOrder(const FileEntry& a, const FileEntry& b);
    // The root that holds a location a search found (the longest of its plain and resolved
    // forms; the earlier root on a tie) and the location's components inside it.
    static std::optional<std::pair<Root, std::vector<std::string>>> rootContaining(
        const std::filesystem::path& location, const std::vector<Root>& roots);
    // Whether the contents at `url` are on this computer (CloudItems); false when it can't say.
    bool isDownloaded(const std::filesystem::path& url) const;
    // Returns once the file's contents are here: at once for a downloaded item, else after asking
    // for them and looking again every downloadPoll until downloadWait has passed, then
    // NOT_DOWNLOADED.
    void waitForDownload(const std::filesystem::path& url, const FilesScope::Item& item);
    // Stable, newest first.
    static void sortNewestFirst(std::vector<FileEntry>& entries);
    // The entry of an item of a root.
    FileEntry entry(const Root& root, const std::vector<std::string>& components,
                    const FilesScope::Item& item, const FilesPolicy& policy) const;

    // The shared folder opened for one call; NEEDS_PERMISSION when it can't be opened.
    static RootDirectory openRoot(const Root& root);

    // ---- shared by the change tools ----

    // The item a change tool changes: it must exist, be a file of a kind the app may see, not a
    // folder or package, and be no larger than a change may be.
    Resolved existingFile(const std::string& path, const Root& root, const RootDirectory& directory,
                          const FilesPolicy& policy);
    // CHANGE_NOT_ALLOWED when `size` is over FilesLimits::maximumChangeBytes; `subject` names it.
    static void checkChangeSize(std::int64_t size, std::string_view subject);
    // RATE_LIMITED when the app made its day's changes (a rolling 24 hours).
    void checkDailyChanges(const FilesPolicy& policy, const std::string& agentId);
    // Counts one change of the app and saves it.
    void recordChange(const std::string& agentId);
    // The changed item's entry as it is now; INTERNAL when it can't be found.
    FileEntry finalLook(const Root& root, const Resolved& resolved, int folder,
                        const std::string& name, const FilesPolicy& policy) const;
    const FilesBackups& backups() const { return *backups_; }
    // The main search engine, which diagnostics ask directly; null when there is none.
    FileSearching* primarySearch() const { return search_.get(); }

    // list_mac_folders for an app.
    std::vector<SharedFolderSummary> handleListFolders(const FilesPolicy& policy);
    ListFilesResult handleListFiles(const ListFilesArguments& arguments, const FilesPolicy& policy);
    SearchFilesResult handleSearchFiles(const SearchFilesArguments& arguments,
                                        const FilesPolicy& policy);
    // Complete for a text file; a document, PDF or picture is left to the extraction program.
    PendingRead handleReadFile(const ReadFileArguments& arguments, const FilesPolicy& policy);
    FileChangeResult handleWriteFile(const WriteFileArguments& arguments, const FilesPolicy& policy,
                                     const std::string& agentId);
    FileChangeResult handleEditFile(const EditFileArguments& arguments, const FilesPolicy& policy,
                                    const std::string& agentId);
    FileChangeResult handleMoveFile(const MoveFileArguments& arguments, const FilesPolicy& policy,
                                    const std::string& agentId);
    FileChangeResult handleTrashFile(const FilePathArguments& arguments, const FilesPolicy& policy,
                                     const std::string& agentId);
    FileChangeResult handleCreateFolder(const FilePathArguments& arguments,
                                        const FilesPolicy& policy, const std::string& agentId);

    FilesStateStore& store() const { return *store_; }
    const std::filesystem::path& home() const { return home_; }
    // The clock's reading in whole milliseconds since 1970.
    std::int64_t nowMilliseconds() const;

private:
    // The failure frame of the exception being handled; only from a catch block.
    static ResultFrame failureFrame(const std::string& id);
    JSONObject rulesEditorAnswer(const CallFrame& frame);
    void tellDelegate();

    std::shared_ptr<FilesStateStore> store_;
    std::shared_ptr<FilesBackups> backups_;
    std::filesystem::path home_;
    std::shared_ptr<FileSearching> search_;
    std::shared_ptr<FileSearching> fallbackSearch_;
    std::function<PermissionStatus(const std::filesystem::path&)> probe_;
    std::function<void(int, const std::string&, const std::filesystem::path&)> trash_;
    std::function<std::chrono::system_clock::time_point()> now_;
    std::function<void(std::chrono::milliseconds)> sleep_;
    std::shared_ptr<CloudItems> cloudItems_;
    std::function<void()> afterResolving_;
    std::shared_ptr<ContentExtractor> extractor_;

    mutable std::mutex delegateMutex_;
    std::weak_ptr<FilesConnectorDelegate> delegate_;
};

}  // namespace orvell::files

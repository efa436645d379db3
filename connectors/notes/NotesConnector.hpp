#pragma once

// NotesConnector: the one object of the Notes connector. Its agent makes it once with the
// scripting bridge, the state store, the automation status of the Notes app and a clock; then
// hands it every call frame and policies frame. The identifier key, every app's rules and the
// change counter live in the state store, copied out under its lock; the lock is never held while
// the Notes app or the delegate is called. The Notes app is asked afresh on every call (folders
// renamed or moved there show at once); only the Notes identifiers of opaque note ids seen so far
// are remembered, in memory.
//
// `handle` never fails: every failure becomes the result frame's failure. Not safe for concurrent
// use: the agent calls it from one serial queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/notes/NotesIdentifierCodec.hpp"
#include "connectors/notes/NotesScripting.hpp"
#include "connectors/notes/NotesStateStore.hpp"
#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/json/JSONValue.hpp"
#include "kit/protocol/policy/HeldPolicy.hpp"
#include "kit/protocol/policy/NotesRules.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"
#include "kit/schemas/NotesSchema.hpp"

namespace orvell::notes {

using NotesPolicy = HeldPolicy<NotesRules>;

// ---- the rules of one app's effective policy ----

// Access is on, there are rule sets, and every one lets the app see the folder.
bool canSee(const NotesPolicy& policy, std::string_view folderId, bool shared);
bool hidesShared(const NotesPolicy& policy);
bool hidesLocked(const NotesPolicy& policy);
// The latest start of the rule sets' windows in milliseconds since 1970 (`now` whole
// milliseconds); none without a window. Saturates: a huge window starts at the earliest time, a
// huge negative one at the latest.
std::optional<std::int64_t> windowStartMilliseconds(const NotesPolicy& policy, std::int64_t now);
// Write access, and every rule set lets the app see and change the folder.
bool canChange(const NotesPolicy& policy, std::string_view folderId, bool shared);
bool allowsDelete(const NotesPolicy& policy);
// The smallest cap of the rule sets; 0 without rule sets.
std::int64_t changesPerDay(const NotesPolicy& policy);

// Told when the connector's manifest or rules changed. Held weakly.
class NotesConnectorDelegate {
public:
    virtual ~NotesConnectorDelegate() = default;
    virtual void connectorDidChange() = 0;
};

// Every folder the Notes app reported, by opaque id, in its order.
struct NotesFolderIndex {
    std::map<std::string, NotesFolderRecord> folders;
    std::map<std::string, std::string> folderIds;  // Notes folder id -> folder id
    std::vector<std::string> order;
};

class NotesConnector {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view manifestVersion = "1";
    static constexpr std::string_view noRulesMessage = "This Mac has no Notes rules for this app.";

    NotesConnector(std::shared_ptr<NotesScripting> scripting,
                   std::shared_ptr<NotesStateStore> store,
                   std::function<PermissionStatus()> automation, Clock now = {});
    NotesConnector(const NotesConnector&) = delete;
    NotesConnector& operator=(const NotesConnector&) = delete;

    NotesScripting& scripting() const { return *scripting_; }
    const std::shared_ptr<NotesScripting>& sharedScripting() const { return scripting_; }
    NotesStateStore& store() const { return *store_; }

    void setDelegate(std::weak_ptr<NotesConnectorDelegate> delegate);
    std::shared_ptr<NotesConnectorDelegate> delegate() const;

    // Asks for the automation status once.
    ConnectorManifest manifest();
    // Replaces every app's rules, saves and tells the delegate; a frame of another connector is
    // ignored. Rules that do not read as NotesRules drop the rules in force instead.
    void setPolicies(const ConnectorPoliciesFrame<JSONValue>& frame);
    void setPolicies(const ConnectorPoliciesFrame<NotesRules>& frame);
    ConnectorLocalStatus localStatus() const { return {}; }
    ResultFrame handle(const CallFrame& frame);

    // The checks, the argument decoding, the tool and the result encoding; throws.
    JSONObject runTool(const CallFrame& frame);

    // ---- lookup ----

    NotesFolderIndex loadFolderIndex();
    std::vector<std::string> visibleFolderIds(const NotesPolicy& policy,
                                              const NotesFolderIndex& index) const;
    const NotesFolderRecord& requireVisibleFolder(const std::string& folderId,
                                                  const NotesPolicy& policy,
                                                  const NotesFolderIndex& index) const;
    std::optional<std::string> resolveNoteId(const std::string& noteId, const NotesPolicy& policy,
                                             const NotesFolderIndex& index);
    static bool isNoteVisible(const NoteRecord& note, const NotesPolicy& policy,
                              std::optional<std::int64_t> windowStart);
    struct VisibleNote {
        NoteRecord note;
        std::string folderId;
        NotesFolderRecord folder;
    };
    VisibleNote requireVisibleNote(const std::string& noteId, const NotesPolicy& policy,
                                   const NotesFolderIndex& index);
    NoteSummary noteSummary(const NoteRecord& note, const std::string& folderId,
                            const NotesFolderRecord& folder, std::optional<std::string> snippet);

    // ---- reading ----

    NoteFolderChoicesResult handleListAllNoteFolders();
    ListNoteFoldersResult handleListNoteFolders(const NotesPolicy& policy);
    NotesResult handleListNotes(const NotesPolicy& policy, const ListNotesArguments& arguments);
    NotesResult handleSearchNotes(const NotesPolicy& policy, const SearchNotesArguments& arguments);
    ReadNoteResult handleReadNote(const NotesPolicy& policy, const ReadNoteArguments& arguments);
    // A passage of `text` around the characters [start, end) of a match in it.
    static std::string snippet(std::string_view text, std::size_t start, std::size_t end);

    // ---- changing ----

    NoteChangeResult handleCreateNote(const NotesPolicy& policy, const std::string& agentId,
                                      const CreateNoteArguments& arguments);
    NoteChangeResult handleUpdateNote(const NotesPolicy& policy, const std::string& agentId,
                                      const UpdateNoteArguments& arguments);
    NoteChangeResult handleMoveNote(const NotesPolicy& policy, const std::string& agentId,
                                    const MoveNoteArguments& arguments);
    NoteChangeResult handleDeleteNote(const NotesPolicy& policy, const std::string& agentId,
                                      const DeleteNoteArguments& arguments);
    // The text trimmed; INVALID_ARGUMENT when required and empty, or too long.
    static std::string validatedText(const std::optional<std::string>& text,
                                     const std::string& name, bool required);
    const NotesFolderRecord& requireChangeableFolder(const std::string& folderId,
                                                     const NotesPolicy& policy,
                                                     const NotesFolderIndex& index) const;
    // RATE_LIMITED when the app made its cap of changes in the last 24 hours.
    void checkDailyChanges(const NotesPolicy& policy, const std::string& agentId) const;
    void recordChange(const std::string& agentId);

    // The clock in whole milliseconds since 1970, the fraction dropped.
    std::int64_t nowMilliseconds() const;
    // A note's time as it leaves the connector: whole milliseconds, halves away from zero.
    static std::int64_t milliseconds(NoteRecord::Time time);

    // How many note ids are remembered (for tests).
    std::size_t rememberedNoteIds() const { return noteIds_.size(); }

private:
    NotesIdentifierCodec codec() const;
    // The folders list_notes and search_notes visit.
    std::vector<std::string> foldersToVisit(const NotesPolicy& policy,
                                            const std::optional<std::string>& folderId,
                                            const NotesFolderIndex& index) const;
    void tellDelegateOfChange();

    std::shared_ptr<NotesScripting> scripting_;
    std::shared_ptr<NotesStateStore> store_;
    std::function<PermissionStatus()> automation_;
    Clock now_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<NotesConnectorDelegate> delegate_;
    std::map<std::string, std::string> noteIds_;
    mutable std::optional<NotesIdentifierCodec> codec_;
    std::mutex changeMutex_;
};

}  // namespace orvell::notes

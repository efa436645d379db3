/*
 * Answers tool calls about notes under the rules held for each app, and hands out coded ids in
 * place of the ones Notes uses. A call enters through handle, runTool finds the app's effective
 * policy and picks the handler, and errors thrown on the way come back as a failure result. Where
 * a policy has several rule sets, the strictest answer wins. Lookups start from a folder index
 * loaded from Notes, and requireVisibleNote then resolves the id, reads the note afresh and
 * applies the rules. Known note ids gather in noteIds_, while policies, change stamps and the id
 * key live in the store.
 */
#include "connectors/notes/NotesConnector.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/connector/ToolCoding.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::notes {

namespace {

constexpr const char* kNoNoteMessage =
    "There's no note with that id that this app may see. It may have been deleted.";
constexpr const char* kNoFolderMessage = "There's no Notes folder with that id.";
constexpr const char* kMayNotReadMessage = "This app may not read Notes.";

const Logger& connectorLog() {
    static const Logger logger(std::string(OrvellIdentity::notesBundleIdentifier), "connector");
    return logger;
}

// Tests the rule sets alone and leaves out the access level, so a caller must check that itself,
// as canSee, canChange and requireVisibleNote do.
bool allSee(const NotesPolicy& policy, std::string_view folderId, bool shared) {
    return policy.all(
        [&](const NotesRules& rules) { return rules.allowsSeeing(folderId, shared); });
}

}  // namespace

// ---- the rule view ----

bool canSee(const NotesPolicy& policy, std::string_view folderId, bool shared) {
    return policy.access != AccessLevel::off && allSee(policy, folderId, shared);
}

// One rule set that hides shared notes is enough to hide them, however many others allow them.
// hidesLocked works the same way.
bool hidesShared(const NotesPolicy& policy) {
    return std::any_of(policy.ruleSets.begin(), policy.ruleSets.end(),
                       [](const NotesRules& rules) { return rules.hideShared; });
}

bool hidesLocked(const NotesPolicy& policy) {
    return std::any_of(policy.ruleSets.begin(), policy.ruleSets.end(),
                       [](const NotesRules& rules) { return rules.hideLocked; });
}

// Gives the earliest modification time the policy lets through, or nothing when no rule set has a
// window, in which case isNoteVisible skips the time check. Each window is counted back from now
// and the latest start wins: with windows of 7 and 30 days, the start is 7 days ago.
std::optional<std::int64_t> windowStartMilliseconds(const NotesPolicy& policy, std::int64_t now) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::optional<std::int64_t> latest;
    for (const NotesRules& rules : policy.ruleSets) {
        if (!rules.windowDays) {
            continue;
        }
        std::int64_t span = 0;
        std::int64_t start = 0;
        // A window too long to express in milliseconds reaches back to the smallest time, so it
        // excludes nothing. A negative one that overflows goes to the largest time instead, which
        // keeps the limit strict rather than letting it wrap round.
        if (__builtin_mul_overflow(*rules.windowDays, kDayMilliseconds, &span)) {
            start = *rules.windowDays > 0 ? kMin : kMax;
        } else if (__builtin_sub_overflow(now, span, &start)) {
            start = span > 0 ? kMin : kMax;
        }
        latest = latest ? std::max(*latest, start) : start;
    }
    return latest;
}

// Changing asks for more than seeing: write access, every rule set allowing the folder to be seen,
// and every rule set allowing changes in it.
bool canChange(const NotesPolicy& policy, std::string_view folderId, bool shared) {
    return policy.access == AccessLevel::write && allSee(policy, folderId, shared) &&
           policy.all([&](const NotesRules& rules) { return rules.allowsChanging(folderId); });
}

bool allowsDelete(const NotesPolicy& policy) {
    return policy.access == AccessLevel::write &&
           policy.all([](const NotesRules& rules) { return rules.allowDelete; });
}

// Takes the smallest cap of all rule sets: 20 and 5 give 5. Without any rule set the answer is 0,
// which checkDailyChanges treats as no changes allowed.
std::int64_t changesPerDay(const NotesPolicy& policy) {
    if (policy.ruleSets.empty()) {
        return 0;
    }
    std::int64_t smallest = policy.ruleSets.front().changesPerDay;
    for (const NotesRules& rules : policy.ruleSets) {
        smallest = std::min(smallest, rules.changesPerDay);
    }
    return smallest;
}

// ---- the connector ----

NotesConnector::NotesConnector(std::shared_ptr<NotesScripting> scripting,
                               std::shared_ptr<NotesStateStore> store,
                               std::function<PermissionStatus()> automation, Clock now)
    : scripting_(std::move(scripting)),
      store_(std::move(store)),
      automation_(std::move(automation)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

void NotesConnector::setDelegate(std::weak_ptr<NotesConnectorDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

// Returns a strong reference, or null when the delegate is unset or already gone. The connector
// itself keeps only a weak one, so it never keeps the delegate alive.
std::shared_ptr<NotesConnectorDelegate> NotesConnector::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void NotesConnector::tellDelegateOfChange() {
    // The mutex is released once delegate() returns, so the callback runs without it and may
    // itself call setDelegate. The local strong reference keeps the delegate alive until the
    // callback ends.
    if (std::shared_ptr<NotesConnectorDelegate> delegate = this->delegate()) {
        delegate->connectorDidChange();
    }
}

std::int64_t NotesConnector::nowMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

std::int64_t NotesConnector::milliseconds(NoteRecord::Time time) {
    return wholeMilliseconds(time);
}

NotesIdentifierCodec NotesConnector::codec() const {
    // The key is made with the state and never changes after, so one read serves the process.
    if (!codec_) {
        codec_.emplace(store_->state().idKey.bytes);
    }
    return *codec_;
}

ConnectorManifest NotesConnector::manifest() {
    const PermissionStatus status = automation_ ? automation_() : PermissionStatus::unknown;
    ConnectorManifest manifest;
    manifest.id = ConnectorID::notes;
    manifest.name = "Notes";
    manifest.version = std::string(manifestVersion);
    // Only a definite denial or a question not yet asked reports needsPermission. An unknown
    // status, which is also what a connector without an automation callback gets, counts as ready.
    manifest.state = status == PermissionStatus::denied || status == PermissionStatus::notDetermined
                         ? ConnectorState::needsPermission
                         : ConnectorState::ready;
    manifest.permissions.push_back(ConnectorPermission{PermissionKind::automation, std::nullopt,
                                                       std::string("com.apple.Notes"), status});
    for (NotesTool tool : allCases<NotesTool>()) {
        manifest.tools.emplace_back(rawValue(tool));
    }
    return manifest;
}

// Decodes the raw rules and passes them to the typed overload, which stores them and tells the
// delegate.
void NotesConnector::setPolicies(const ConnectorPoliciesFrame<JSONValue>& frame) {
    if (frame.connector != ConnectorID::notes) {
        return;
    }
    std::optional<ConnectorPoliciesFrame<NotesRules>> decoded;
    try {
        decoded = frame.decodingRules<NotesRules>();
    } catch (const std::exception&) {
        // Rules that may have narrowed what an app may do cannot be read: no app keeps rules it
        // may no longer have.
        connectorLog().error("A policies frame didn't decode; dropped the rules in force");
        // The empty frame still has to carry the notes id, since the typed overload ignores a
        // frame for another connector and the old rules would then stay in force.
        decoded = ConnectorPoliciesFrame<NotesRules>{ConnectorID::notes, {}};
    }
    setPolicies(*decoded);
}

void NotesConnector::setPolicies(const ConnectorPoliciesFrame<NotesRules>& frame) {
    if (frame.connector != ConnectorID::notes) {
        return;
    }
    // The store is updated before the delegate is told, so a delegate that reads back from the
    // connector finds the new policies.
    store_->update([&](NotesConnectorState& state) { state.policies.apply(frame.agents); });
    tellDelegateOfChange();
}

// Turns every outcome into a result frame with the call's own id, so no exception leaves this
// method. A ConnectorError keeps its own failure; anything else becomes an internal error.
ResultFrame NotesConnector::handle(const CallFrame& frame) {
    ConnectorFailure failure;
    try {
        return ResultFrame{frame.id, CallOutcome::success(runTool(frame))};
    } catch (const ConnectorError& error) {
        failure = error.failure();
    } catch (const std::exception& error) {
        failure = ConnectorError::internalError(error.what()).failure();
    } catch (...) {
        failure = ConnectorError::internalError("An unexpected error happened.").failure();
    }
    return ResultFrame{frame.id, CallOutcome::failure(std::move(failure))};
}

JSONObject NotesConnector::runTool(const CallFrame& frame) {
    const std::optional<NotesTool> tool = fromRawValue<NotesTool>(frame.tool);
    if (frame.connector != ConnectorID::notes || !tool) {
        throw ConnectorError::invalidArgument("Notes has no tool named " + frame.tool + ".");
    }
    // A call without an app has no policy to apply, so it may only list folders, through a
    // separate handler that takes no policy. Every other tool is refused.
    if (!frame.agent) {
        if (*tool == NotesTool::listNoteFolders) {
            return encodeToolResult(handleListAllNoteFolders());
        }
        throw ConnectorError::invalidArgument(frame.tool + " needs an app.");
    }
    const std::string& agentId = frame.agent->agentId;
    // The policy is fetched once and handed down, so one call is judged by the same rules from
    // start to end even if setPolicies runs meanwhile.
    const std::optional<NotesPolicy> policy = store_->state().policies.effective(agentId);
    if (!policy) {
        // No policy means no access. The kind of error follows the tool: a refused change for
        // writing tools, hidden by rules for reading ones. Arguments are decoded only later, so
        // this answer comes first even when they are malformed.
        throw isWrite(*tool) ? ConnectorError::changeNotAllowed(std::string(noRulesMessage))
                             : ConnectorError::hiddenByRules(std::string(noRulesMessage));
    }
    switch (*tool) {
        case NotesTool::listNoteFolders:
            return encodeToolResult(handleListNoteFolders(*policy));
        case NotesTool::listNotes:
            return encodeToolResult(
                handleListNotes(*policy, decodeToolArguments<ListNotesArguments>(frame)));
        case NotesTool::searchNotes:
            return encodeToolResult(
                handleSearchNotes(*policy, decodeToolArguments<SearchNotesArguments>(frame)));
        case NotesTool::readNote:
            return encodeToolResult(
                handleReadNote(*policy, decodeToolArguments<ReadNoteArguments>(frame)));
        case NotesTool::createNote:
            return encodeToolResult(handleCreateNote(
                *policy, agentId, decodeToolArguments<CreateNoteArguments>(frame)));
        case NotesTool::updateNote:
            return encodeToolResult(handleUpdateNote(
                *policy, agentId, decodeToolArguments<UpdateNoteArguments>(frame)));
        case NotesTool::moveNote:
            return encodeToolResult(
                handleMoveNote(*policy, agentId, decodeToolArguments<MoveNoteArguments>(frame)));
        case NotesTool::deleteNote:
            return encodeToolResult(handleDeleteNote(
                *policy, agentId, decodeToolArguments<DeleteNoteArguments>(frame)));
    }
    throw ConnectorError::invalidArgument("Notes has no tool named " + frame.tool + ".");
}

// ---- lookup ----

NotesFolderIndex NotesConnector::loadFolderIndex() {
    const NotesIdentifierCodec codec = this->codec();
    NotesFolderIndex index;
    for (NotesFolderRecord& record : scripting_->folders()) {
        std::string folderId = codec.folderId(record.id);
        index.folderIds[record.id] = folderId;
        index.order.push_back(folderId);
        // The moves come last because the two lines above still read record.id and folderId. If a
        // folder is listed twice, the later record replaces the earlier one, while order holds the
        // id twice.
        index.folders.insert_or_assign(std::move(folderId), std::move(record));
    }
    return index;
}

std::vector<std::string> NotesConnector::visibleFolderIds(const NotesPolicy& policy,
                                                          const NotesFolderIndex& index) const {
    std::vector<std::string> visible;
    for (const std::string& folderId : index.order) {
        const auto it = index.folders.find(folderId);
        // The search through visible drops repeated ids from order, so a folder listed twice is
        // returned, and later scanned, once.
        if (it != index.folders.end() && canSee(policy, folderId, it->second.shared) &&
            std::find(visible.begin(), visible.end(), folderId) == visible.end()) {
            visible.push_back(folderId);
        }
    }
    return visible;
}

const NotesFolderRecord& NotesConnector::requireVisibleFolder(const std::string& folderId,
                                                              const NotesPolicy& policy,
                                                              const NotesFolderIndex& index) const {
    const auto it = index.folders.find(folderId);
    if (it == index.folders.end()) {
        throw ConnectorError::notFound(kNoFolderMessage);
    }
    if (!canSee(policy, folderId, it->second.shared)) {
        throw ConnectorError::hiddenByRules("This app may not see that folder.");
    }
    return it->second;
}

// Finds the Notes id behind a coded note id, first among the known pairs and then by listing the
// visible folders. The answer says nothing about permission, since a known pair may belong to a
// folder this app can't see; requireVisibleNote checks that afterwards.
std::optional<std::string> NotesConnector::resolveNoteId(const std::string& noteId,
                                                         const NotesPolicy& policy,
                                                         const NotesFolderIndex& index) {
    if (const auto known = noteIds_.find(noteId); known != noteIds_.end()) {
        return known->second;
    }
    // An id without the prefix can't match a note, so it is turned away before the scan, which
    // calls Notes once per folder.
    if (noteId.rfind("note_", 0) != 0) {
        return std::nullopt;
    }
    const NotesIdentifierCodec codec = this->codec();
    for (const std::string& folderId : visibleFolderIds(policy, index)) {
        for (const NoteRecord& note : scripting_->notes(index.folders.at(folderId).id)) {
            // Every listed note is remembered, not just the one sought, so the scan also pays for
            // later lookups.
            noteIds_[codec.noteId(note.id)] = note.id;
        }
        // Checked after each folder so that the scan stops at the first one holding the note.
        if (const auto found = noteIds_.find(noteId); found != noteIds_.end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

bool NotesConnector::isNoteVisible(const NoteRecord& note, const NotesPolicy& policy,
                                   std::optional<std::int64_t> windowStart) {
    if (note.shared && hidesShared(policy)) {
        return false;
    }
    if (note.passwordProtected && hidesLocked(policy)) {
        return false;
    }
    // The start itself is inside the window: a note modified at exactly that millisecond is
    // visible.
    return !windowStart || milliseconds(note.modifiedAt) >= *windowStart;
}

// The gate for tools that work on one note. Failures come in a fixed order: no read access,
// unknown id, note gone from Notes, folder not in the index, then hidden by rules.
NotesConnector::VisibleNote NotesConnector::requireVisibleNote(const std::string& noteId,
                                                               const NotesPolicy& policy,
                                                               const NotesFolderIndex& index) {
    if (!policy.canRead()) {
        throw ConnectorError::hiddenByRules(kMayNotReadMessage);
    }
    const std::optional<std::string> notesId = resolveNoteId(noteId, policy, index);
    if (!notesId) {
        throw ConnectorError::notFound(kNoNoteMessage);
    }
    // A resolved id may be old, so the note is read again; its folder, lock and modification time
    // are then current when the rules are applied.
    std::optional<NoteRecord> note = scripting_->note(*notesId);
    if (!note) {
        throw ConnectorError::notFound(kNoNoteMessage);
    }
    // The folder comes from the fresh record, not from where the scan found the note, so a note
    // moved since then is judged by its present folder. A folder missing from the index makes the
    // note count as not found.
    const auto folderId = index.folderIds.find(note->folderId);
    const auto folder = folderId == index.folderIds.end() ? index.folders.end()
                                                          : index.folders.find(folderId->second);
    if (folder == index.folders.end()) {
        throw ConnectorError::notFound("There's no note with that id. It may have been deleted.");
    }
    // allSee is enough here because read access was checked at the top.
    if (!allSee(policy, folder->first, folder->second.shared) ||
        !isNoteVisible(*note, policy, windowStartMilliseconds(policy, nowMilliseconds()))) {
        throw ConnectorError::hiddenByRules("This app may not see that note.");
    }
    return VisibleNote{std::move(*note), folder->first, folder->second};
}

NoteSummary NotesConnector::noteSummary(const NoteRecord& note, const std::string& folderId,
                                        const NotesFolderRecord& folder,
                                        std::optional<std::string> snippet) {
    std::string noteId = codec().noteId(note.id);
    // Remembering the pair here means an id handed out in a summary resolves later without a scan.
    // It must come before noteId is moved into the summary.
    noteIds_[noteId] = note.id;
    return NoteSummary{std::move(noteId),
                       note.name,
                       folderId,
                       folder.name,
                       milliseconds(note.createdAt),
                       milliseconds(note.modifiedAt),
                       note.shared,
                       note.passwordProtected,
                       note.passwordProtected ? std::nullopt : std::move(snippet)};
}

}  // namespace orvell::notes

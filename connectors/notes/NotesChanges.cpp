// The change tools: create_note, update_note, move_note and delete_note, with their shared guards
// (the write gate, the folder rules, locked notes and the daily cap).

#include <mutex>

#include "connectors/notes/NotesConnector.hpp"
#include "connectors/notes/NotesHTML.hpp"
#include "connectors/notes/NotesTextMatch.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/schemas/CharacterCount.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::notes {

namespace {

constexpr const char* kMayNotChangeMessage = "This app may not change notes.";
constexpr const char* kLockedMessage =
    "That note is locked; only the person can open and change it.";

void requireWriteAccess(const NotesPolicy& policy) {
    if (!policy.canWrite()) {
        throw ConnectorError::changeNotAllowed(kMayNotChangeMessage);
    }
}

std::string quoted(const std::string& name) {
    return "\u201C" + name + "\u201D";
}

// The note's own folder must allow changes.
void requireChangeableNoteFolder(const NotesPolicy& policy,
                                 const NotesConnector::VisibleNote& found) {
    // The lock is tested before the folder rules, so a locked note gets its own message even in a
    // folder the app may change.
    if (found.note.passwordProtected) {
        throw ConnectorError::changeNotAllowed(kLockedMessage);
    }
    if (!canChange(policy, found.folderId, found.folder.shared)) {
        throw ConnectorError::changeNotAllowed("This app may not change notes in " +
                                               quoted(found.folder.name) + ".");
    }
}

}  // namespace

// Trims the text and returns the trimmed copy, so handlers never work on the raw argument. Absent
// text counts as empty: with required false the result is "", which create_note takes as a note
// with a title only; with required true it throws.
std::string NotesConnector::validatedText(const std::optional<std::string>& text,
                                          const std::string& name, bool required) {
    const std::string_view trimmed = trimmedWhiteSpace(text ? std::string_view(*text) : "");
    if (required && trimmed.empty()) {
        throw ConnectorError::invalidArgument(name + " can't be empty.");
    }
    // The limit applies after trimming, so surrounding white space never counts towards it.
    if (characterCount(trimmed) > static_cast<std::size_t>(NotesLimits::maximumTextCharacters)) {
        throw ConnectorError::invalidArgument(name + " can be at most " +
                                              std::to_string(NotesLimits::maximumTextCharacters) +
                                              " characters.");
    }
    return std::string(trimmed);
}

const NotesFolderRecord& NotesConnector::requireChangeableFolder(
    const std::string& folderId, const NotesPolicy& policy, const NotesFolderIndex& index) const {
    // The write gate comes before the lookup, so an app without write access gets the general
    // refusal whether or not the folder exists.
    requireWriteAccess(policy);
    const NotesFolderRecord& folder = requireVisibleFolder(folderId, policy, index);
    if (!canChange(policy, folderId, folder.shared)) {
        throw ConnectorError::changeNotAllowed("This app may not add or change notes in " +
                                               quoted(folder.name) + ".");
    }
    // The reference points into index, so the caller must keep that index alive for as long as it
    // uses the folder.
    return folder;
}

// Compares the changes already stamped for this app with the strictest cap among its rules. The
// handlers hold changeMutex_ from here until recordChange; without it two calls could both see the
// last free place and both take it.
void NotesConnector::checkDailyChanges(const NotesPolicy& policy,
                                       const std::string& agentId) const {
    const std::int64_t cap = changesPerDay(policy);
    const std::int64_t count = store_->state().changes.count(agentId, wholeMilliseconds(now_()));
    // With a cap of 5, a count of 4 passes and this change becomes the fifth; a count of 5 throws.
    // A cap of 0 refuses the first change.
    if (count >= cap) {
        throw ConnectorError::rateLimited("The person lets this app make " + std::to_string(cap) +
                                          " changes to notes a day, and it reached that.");
    }
}

// Stamps one change for the app. Handlers call it only after the scripting call has returned, so a
// change that threw is not counted.
void NotesConnector::recordChange(const std::string& agentId) {
    const std::int64_t now = wholeMilliseconds(now_());
    store_->update([&](NotesConnectorState& state) { state.changes.record(agentId, now); });
}

NoteChangeResult NotesConnector::handleCreateNote(const NotesPolicy& policy,
                                                  const std::string& agentId,
                                                  const CreateNoteArguments& arguments) {
    const std::string title(trimmedWhiteSpace(arguments.title));
    if (title.empty() ||
        characterCount(title) > static_cast<std::size_t>(NotesLimits::maximumTitleCharacters) ||
        hasLineBreak(title)) {
        throw ConnectorError::invalidArgument("title must be one line of 1 to " +
                                              std::to_string(NotesLimits::maximumTitleCharacters) +
                                              " characters.");
    }
    // Both texts are checked before the lock is taken, so bad input fails without waiting for
    // another change or asking Notes for its folders.
    const std::string text = validatedText(arguments.text, "text", false);
    // The cap check and the recording of one change are never split by another change.
    std::lock_guard lock(changeMutex_);
    const NotesFolderIndex index = loadFolderIndex();
    const NotesFolderRecord& folder = requireChangeableFolder(arguments.folderId, policy, index);
    checkDailyChanges(policy, agentId);
    // The title travels as the first part of the body, since createNote takes only a folder and
    // HTML.
    std::string body = NotesHTML::title(title);
    if (!text.empty()) {
        body += NotesHTML::paragraphs(text);
    }
    // Notes is given its own folder id from the record, while the result below repeats the id the
    // app sent.
    const std::string notesId = scripting_->createNote(folder.id, body);
    recordChange(agentId);
    std::string noteId = codec().noteId(notesId);
    // Remembering the pair lets a later call on the new note resolve it without scanning folders.
    // It has to happen before noteId is moved into the result.
    noteIds_[noteId] = notesId;
    return NoteChangeResult{std::move(noteId), title,        arguments.folderId,
                            folder.name,       std::nullopt, false};
}

NoteChangeResult NotesConnector::handleUpdateNote(const NotesPolicy& policy,
                                                  const std::string& agentId,
                                                  const UpdateNoteArguments& arguments) {
    const std::string text = validatedText(arguments.text, "text", true);
    std::lock_guard lock(changeMutex_);
    const NotesFolderIndex index = loadFolderIndex();
    // This gate stands before the note lookup because resolving an unknown id may list the notes
    // of several folders.
    requireWriteAccess(policy);
    const VisibleNote found = requireVisibleNote(arguments.noteId, policy, index);
    requireChangeableNoteFolder(policy, found);
    checkDailyChanges(policy, agentId);
    std::string body;
    if (arguments.mode == NoteUpdateMode::replace) {
        // Only replacing needs this check: the new body is built from title and text alone, so
        // nothing of the old body, attachments included, is carried over. Appending starts from
        // the existing body instead.
        if (!scripting_->attachmentNames(found.note.id).empty()) {
            throw ConnectorError::invalidArgument(
                "That note has attachments that replacing would remove. Append instead, or ask "
                "the person.");
        }
        // The current name is written back as the title, because setBody receives the whole body
        // and the title would otherwise be missing from it.
        body = NotesHTML::title(found.note.name) + NotesHTML::paragraphs(text);
    } else {
        // Appending reads the whole body and writes it back with the new paragraphs at the end;
        // changeMutex_ keeps another change tool from writing between the two steps.
        body = scripting_->body(found.note.id) + NotesHTML::paragraphs(text);
    }
    scripting_->setBody(found.note.id, body);
    recordChange(agentId);
    return NoteChangeResult{arguments.noteId,  found.note.name, found.folderId,
                            found.folder.name, std::nullopt,    false};
}

NoteChangeResult NotesConnector::handleMoveNote(const NotesPolicy& policy,
                                                const std::string& agentId,
                                                const MoveNoteArguments& arguments) {
    std::lock_guard lock(changeMutex_);
    const NotesFolderIndex index = loadFolderIndex();
    requireWriteAccess(policy);
    const VisibleNote found = requireVisibleNote(arguments.noteId, policy, index);
    requireChangeableNoteFolder(policy, found);
    // A move needs change rights at both ends: the note's own folder was checked above, and the
    // target is checked here.
    const NotesFolderRecord& target = requireChangeableFolder(arguments.folderId, policy, index);
    // A move to the folder the note is already in succeeds without touching Notes. It returns
    // before the cap check and recordChange, so it uses up none of the day's changes and works
    // even when the cap is reached.
    if (arguments.folderId == found.folderId) {
        return NoteChangeResult{arguments.noteId,  found.note.name,   found.folderId,
                                found.folder.name, found.folder.name, false};
    }
    if (target.accountName != found.folder.accountName) {
        throw ConnectorError::invalidArgument(
            "Notes moves notes only between folders of the same account.");
    }
    checkDailyChanges(policy, agentId);
    scripting_->moveNote(found.note.id, target.id);
    recordChange(agentId);
    return NoteChangeResult{arguments.noteId, found.note.name,   arguments.folderId,
                            target.name,      found.folder.name, false};
}

NoteChangeResult NotesConnector::handleDeleteNote(const NotesPolicy& policy,
                                                  const std::string& agentId,
                                                  const DeleteNoteArguments& arguments) {
    std::lock_guard lock(changeMutex_);
    const NotesFolderIndex index = loadFolderIndex();
    requireWriteAccess(policy);
    const VisibleNote found = requireVisibleNote(arguments.noteId, policy, index);
    requireChangeableNoteFolder(policy, found);
    // Deleting needs its own permission on top of the folder rules, so an app may be able to
    // update and move notes and still be refused here.
    if (!allowsDelete(policy)) {
        throw ConnectorError::changeNotAllowed("This app may not delete notes.");
    }
    checkDailyChanges(policy, agentId);
    scripting_->deleteNote(found.note.id);
    recordChange(agentId);
    // The remembered pair goes only after the deletion succeeded. A later call with this id then
    // has to search the folders again instead of using the old Notes id.
    noteIds_.erase(arguments.noteId);
    return NoteChangeResult{arguments.noteId,  found.note.name, found.folderId,
                            found.folder.name, std::nullopt,    true};
}

}  // namespace orvell::notes

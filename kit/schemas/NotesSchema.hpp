#pragma once

// The Notes connector's tools as AI apps see them: the tool names in manifest order, which of
// them change notes, the limits, and every argument and result record with its JSON keys.
//
// The records are plain values: reading fails only on a missing or null required key, a value of
// the wrong JSON type (a fraction in an integer included) or an update mode other than "APPEND"
// and "REPLACE". They never fill in defaults and never check limits: the connector does both.
// An unset optional key is left out when written; lists and Booleans are always written.
//
// Notes and folders are named by the connector's opaque identifiers, never the Notes app's own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

// ---- tools ----

// The Notes tools, in the order the connector's manifest lists them. Found from a call's `tool`
// text with fromRawValue<NotesTool> (exact match of the whole text).
enum class NotesTool {
    listNoteFolders,
    listNotes,
    searchNotes,
    readNote,
    createNote,
    updateNote,
    moveNote,
    deleteNote,
};

template <>
struct JsonEnum<NotesTool> {
    static constexpr std::array<EnumCase<NotesTool>, 8> cases{{
        {NotesTool::listNoteFolders, "list_note_folders"},
        {NotesTool::listNotes, "list_notes"},
        {NotesTool::searchNotes, "search_notes"},
        {NotesTool::readNote, "read_note"},
        {NotesTool::createNote, "create_note"},
        {NotesTool::updateNote, "update_note"},
        {NotesTool::moveNote, "move_note"},
        {NotesTool::deleteNote, "delete_note"},
    }};
};

// True for the tools that change notes (create, update, move, delete).
bool isWrite(NotesTool tool);

// ---- limits ----

// Lengths count characters as a reader sees them (characterCount in CharacterCount.hpp).
struct NotesLimits {
    NotesLimits() = delete;
    // Longest title "create_note" accepts.
    static constexpr std::int64_t maximumTitleCharacters = 200;
    // Longest text "create_note" and "update_note" accept.
    static constexpr std::int64_t maximumTextCharacters = 50000;
    // Most characters of a note's text "read_note" returns; a longer text is cut and marked.
    static constexpr std::int64_t maximumReadCharacters = 100000;
};

// ---- arguments ----

// "list_note_folders" takes nothing: any arguments, even a value that is not an object, read as
// this record, and it is written as {}.
struct ListNoteFoldersArguments {
    bool operator==(const ListNoteFoldersArguments&) const = default;
};

template <>
struct JsonCodec<ListNoteFoldersArguments> {
    static ListNoteFoldersArguments read(const JSONValue&, const JsonPath&) { return {}; }
    static JSONValue write(const ListNoteFoldersArguments&) { return JSONValue(JSONObject{}); }
};

// "list_notes": an absent folder means every folder the app may see.
struct ListNotesArguments {
    static constexpr std::int64_t maximumLimit = 50;

    std::optional<std::string> folderId;
    std::optional<std::int64_t> limit;

    bool operator==(const ListNotesArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("folderId", &ListNotesArguments::folderId),
            field("limit", &ListNotesArguments::limit),
        };
    }
};

struct SearchNotesArguments {
    static constexpr std::int64_t maximumLimit = 25;

    std::string query;
    std::optional<std::string> folderId;
    std::optional<std::int64_t> limit;

    bool operator==(const SearchNotesArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("query", &SearchNotesArguments::query),
            field("folderId", &SearchNotesArguments::folderId),
            field("limit", &SearchNotesArguments::limit),
        };
    }
};

struct ReadNoteArguments {
    std::string noteId;

    bool operator==(const ReadNoteArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("noteId", &ReadNoteArguments::noteId)};
    }
};

// "create_note": a title of one line; without `text` the note holds the title alone.
struct CreateNoteArguments {
    std::string folderId;
    std::string title;
    std::optional<std::string> text;

    bool operator==(const CreateNoteArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("folderId", &CreateNoteArguments::folderId),
            field("title", &CreateNoteArguments::title),
            field("text", &CreateNoteArguments::text),
        };
    }
};

// How "update_note" puts its text in: after the present content, or in its place.
enum class NoteUpdateMode { append, replace };

template <>
struct JsonEnum<NoteUpdateMode> {
    static constexpr std::array<EnumCase<NoteUpdateMode>, 2> cases{{
        {NoteUpdateMode::append, "APPEND"},
        {NoteUpdateMode::replace, "REPLACE"},
    }};
};

// "update_note": the mode is required; there is no default.
struct UpdateNoteArguments {
    std::string noteId;
    std::string text;
    NoteUpdateMode mode = NoteUpdateMode::append;

    bool operator==(const UpdateNoteArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("noteId", &UpdateNoteArguments::noteId),
            field("text", &UpdateNoteArguments::text),
            field("mode", &UpdateNoteArguments::mode),
        };
    }
};

struct MoveNoteArguments {
    std::string noteId;
    std::string folderId;  // the folder to move it into

    bool operator==(const MoveNoteArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("noteId", &MoveNoteArguments::noteId),
            field("folderId", &MoveNoteArguments::folderId),
        };
    }
};

struct DeleteNoteArguments {
    std::string noteId;

    bool operator==(const DeleteNoteArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("noteId", &DeleteNoteArguments::noteId)};
    }
};

// ---- results ----

// One folder the calling app may see. `parentFolderId` is none at the top of its account;
// `canChange` says whether the app's rules let it change notes in the folder.
struct NoteFolderSummary {
    std::string folderId;
    std::string name;
    std::string account;
    std::optional<std::string> parentFolderId;
    bool shared = false;
    bool canChange = false;

    bool operator==(const NoteFolderSummary&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("folderId", &NoteFolderSummary::folderId),
            field("name", &NoteFolderSummary::name),
            field("account", &NoteFolderSummary::account),
            field("parentFolderId", &NoteFolderSummary::parentFolderId),
            field("shared", &NoteFolderSummary::shared),
            field("canChange", &NoteFolderSummary::canChange),
        };
    }
};

struct ListNoteFoldersResult {
    std::vector<NoteFolderSummary> folders;

    bool operator==(const ListNoteFoldersResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("folders", &ListNoteFoldersResult::folders)};
    }
};

// One folder offered to the rules editor: a NoteFolderSummary without `canChange`.
struct NoteFolderChoice {
    std::string folderId;
    std::string name;
    std::string account;
    std::optional<std::string> parentFolderId;
    bool shared = false;

    bool operator==(const NoteFolderChoice&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("folderId", &NoteFolderChoice::folderId),
            field("name", &NoteFolderChoice::name),
            field("account", &NoteFolderChoice::account),
            field("parentFolderId", &NoteFolderChoice::parentFolderId),
            field("shared", &NoteFolderChoice::shared),
        };
    }
};

// "list_note_folders" for a call that names no calling app (the rules editor).
struct NoteFolderChoicesResult {
    std::vector<NoteFolderChoice> folders;

    bool operator==(const NoteFolderChoicesResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("folders", &NoteFolderChoicesResult::folders)};
    }
};

// One note in a listing; `snippet` is the passage where a search found its query.
struct NoteSummary {
    std::string noteId;
    std::string title;
    std::string folderId;
    std::string folderName;
    std::int64_t createdAtMilliseconds = 0;
    std::int64_t modifiedAtMilliseconds = 0;
    bool shared = false;
    bool locked = false;
    std::optional<std::string> snippet;

    bool operator==(const NoteSummary&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("noteId", &NoteSummary::noteId),
            field("title", &NoteSummary::title),
            field("folderId", &NoteSummary::folderId),
            field("folderName", &NoteSummary::folderName),
            field("createdAtMilliseconds", &NoteSummary::createdAtMilliseconds),
            field("modifiedAtMilliseconds", &NoteSummary::modifiedAtMilliseconds),
            field("shared", &NoteSummary::shared),
            field("locked", &NoteSummary::locked),
            field("snippet", &NoteSummary::snippet),
        };
    }
};

// "list_notes" and "search_notes"; `hasMore` says more notes matched than were returned.
struct NotesResult {
    std::vector<NoteSummary> notes;
    bool hasMore = false;

    bool operator==(const NotesResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("notes", &NotesResult::notes),
            field("hasMore", &NotesResult::hasMore),
        };
    }
};

// A note as "read_note" returns it. A locked note has no `text`, `truncated` false, no
// attachments and `canChange` false; `truncated` says the text was cut at
// NotesLimits::maximumReadCharacters.
struct NoteContent {
    std::string noteId;
    std::string title;
    std::string folderId;
    std::string folderName;
    std::string account;
    std::int64_t createdAtMilliseconds = 0;
    std::int64_t modifiedAtMilliseconds = 0;
    bool shared = false;
    bool locked = false;
    std::optional<std::string> text;
    bool truncated = false;
    std::vector<std::string> attachments;  // the attachments' names
    bool canChange = false;

    bool operator==(const NoteContent&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("noteId", &NoteContent::noteId),
            field("title", &NoteContent::title),
            field("folderId", &NoteContent::folderId),
            field("folderName", &NoteContent::folderName),
            field("account", &NoteContent::account),
            field("createdAtMilliseconds", &NoteContent::createdAtMilliseconds),
            field("modifiedAtMilliseconds", &NoteContent::modifiedAtMilliseconds),
            field("shared", &NoteContent::shared),
            field("locked", &NoteContent::locked),
            field("text", &NoteContent::text),
            field("truncated", &NoteContent::truncated),
            field("attachments", &NoteContent::attachments),
            field("canChange", &NoteContent::canChange),
        };
    }
};

// "read_note": the note, with its folder's name repeated at the top. Built from the note alone;
// a record read from JSON keeps both names as they came.
struct ReadNoteResult {
    NoteContent note;
    std::string folderName;

    ReadNoteResult() = default;
    explicit ReadNoteResult(NoteContent content)
        : note(std::move(content)), folderName(note.folderName) {}

    bool operator==(const ReadNoteResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("note", &ReadNoteResult::note),
            field("folderName", &ReadNoteResult::folderName),
        };
    }
};

// The result of every tool that changes a note. `folderId` and `folderName` name the note's
// folder after the change (for "delete_note", the folder it was deleted from); `fromFolderName`
// the folder a moved note left; `recentlyDeleted` is true only after "delete_note".
struct NoteChangeResult {
    std::string noteId;
    std::string title;
    std::string folderId;
    std::string folderName;
    std::optional<std::string> fromFolderName;
    bool recentlyDeleted = false;

    bool operator==(const NoteChangeResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("noteId", &NoteChangeResult::noteId),
            field("title", &NoteChangeResult::title),
            field("folderId", &NoteChangeResult::folderId),
            field("folderName", &NoteChangeResult::folderName),
            field("fromFolderName", &NoteChangeResult::fromFolderName),
            field("recentlyDeleted", &NoteChangeResult::recentlyDeleted),
        };
    }
};

}  // namespace orvell

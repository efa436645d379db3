/*
 * Reads and changes Apple Notes by running handlers of one embedded AppleScript through a script
 * host. Each public method names a handler and passes text arguments to call, which returns the
 * script's value or throws a ConnectorError; a read function then turns the value into records.
 * The read functions use no object state, so they can be tried with hand-made values. The order of
 * items in the script's lists is a contract with these functions: change both sides together.
 */
#include "connectors/notes/AppleEventNotesScripting.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "kit/protocol/connector/ConnectorError.hpp"

namespace orvell::notes {

namespace {

// ovCollect lists a folder before its subfolders and passes its id down as their parent; top-level
// folders get "". The bulk handlers return columns, one list per property, instead of one row per
// note. If ovPlaintexts cannot read all texts at once, it goes note by note and puts "" for each
// one that fails, which keeps the texts in step with ids and locks. Where errors are caught around
// a whole read, -1743 and -1744 are raised again, so that a permission problem does not look like
// an empty text or a missing note.
constexpr std::string_view kLibrary =
    "on ovCollect(theFolders, accountName, parentId)\n"
    "  set rows to {}\n"
    "  tell application id \"com.apple.Notes\"\n"
    "    repeat with f in theFolders\n"
    "      set fid to id of f\n"
    "      set end of rows to {fid, name of f, accountName, parentId, shared of f}\n"
    "      set rows to rows & my ovCollect(folders of f, accountName, fid)\n"
    "    end repeat\n"
    "  end tell\n"
    "  return rows\n"
    "end ovCollect\n"
    "\n"
    "on ovFolders()\n"
    "  set rows to {}\n"
    "  tell application id \"com.apple.Notes\"\n"
    "    repeat with a in accounts\n"
    "      set rows to rows & my ovCollect(folders of a, name of a, \"\")\n"
    "    end repeat\n"
    "  end tell\n"
    "  return rows\n"
    "end ovFolders\n"
    "\n"
    "on ovNotes(folderId)\n"
    "  tell application id \"com.apple.Notes\"\n"
    "    set f to folder id folderId\n"
    "    return {id of every note of f, name of every note of f, creation date of every note of "
    "f, modification date of every note of f, password protected of every note of f, shared of "
    "every note of f}\n"
    "  end tell\n"
    "end ovNotes\n"
    "\n"
    "on ovPlaintexts(folderId)\n"
    "  tell application id \"com.apple.Notes\"\n"
    "    set f to folder id folderId\n"
    "    set ids to id of every note of f\n"
    "    set locks to password protected of every note of f\n"
    "    try\n"
    "      set texts to plaintext of every note of f\n"
    "    on error errorText number errorNumber\n"
    "      if errorNumber is -1743 or errorNumber is -1744 then error errorText number "
    "errorNumber\n"
    "      set texts to {}\n"
    "      repeat with n in notes of f\n"
    "        try\n"
    "          set end of texts to plaintext of n\n"
    "        on error\n"
    "          set end of texts to \"\"\n"
    "        end try\n"
    "      end repeat\n"
    "    end try\n"
    "    return {ids, texts, locks}\n"
    "  end tell\n"
    "end ovPlaintexts\n"
    "\n"
    "on ovNote(noteId)\n"
    "  tell application id \"com.apple.Notes\"\n"
    "    try\n"
    "      set n to note id noteId\n"
    "      return {id of n, id of container of n, name of n, creation date of n, modification "
    "date of n, password protected of n, shared of n}\n"
    "    on error errorText number errorNumber\n"
    "      if errorNumber is -1743 or errorNumber is -1744 then error errorText number "
    "errorNumber\n"
    "      return {}\n"
    "    end try\n"
    "  end tell\n"
    "end ovNote\n"
    "\n"
    "on ovPlaintext(noteId)\n"
    "  tell application id \"com.apple.Notes\" to return plaintext of note id noteId\n"
    "end ovPlaintext\n"
    "\n"
    "on ovBody(noteId)\n"
    "  tell application id \"com.apple.Notes\" to return body of note id noteId\n"
    "end ovBody\n"
    "\n"
    "on ovAttachments(noteId)\n"
    "  tell application id \"com.apple.Notes\" to return name of every attachment of note id "
    "noteId\n"
    "end ovAttachments\n"
    "\n"
    "on ovCreate(folderId, theBody)\n"
    "  tell application id \"com.apple.Notes\"\n"
    "    set n to make new note at folder id folderId with properties {body:theBody}\n"
    "    return id of n\n"
    "  end tell\n"
    "end ovCreate\n"
    "\n"
    "on ovSetBody(noteId, theBody)\n"
    "  tell application id \"com.apple.Notes\" to set body of note id noteId to theBody\n"
    "  return true\n"
    "end ovSetBody\n"
    "\n"
    "on ovMove(noteId, folderId)\n"
    "  tell application id \"com.apple.Notes\" to move note id noteId to folder id folderId\n"
    "  return true\n"
    "end ovMove\n"
    "\n"
    "on ovDelete(noteId)\n"
    "  tell application id \"com.apple.Notes\" to delete note id noteId\n"
    "  return true\n"
    "end ovDelete";

// Lives as long as the program, so listOf can return a reference to it and columnsOf a pointer.
const ScriptValue::List kNoItems;

// An answer that is not a list counts as an empty list.
const ScriptValue::List& listOf(const ScriptValue& value) {
    const ScriptValue::List* list = value.ifList();
    return list ? *list : kNoItems;
}

// A wrong type gets the fallback just as a missing value does; numbers are not turned into text.
std::string textOr(const ScriptValue& value, std::string fallback = {}) {
    const std::string* text = value.ifText();
    return text ? *text : std::move(fallback);
}

// Anything but a true boolean counts as false, so a note whose lock state is missing reads as not
// locked.
bool flagOr(const ScriptValue& value) {
    const bool* flag = value.ifBoolean();
    return flag && *flag;
}

// A missing date reads as 1 January 1970.
NoteRecord::Time dateOr(const ScriptValue& value) {
    const ScriptValue::Date* date = value.ifDate();
    return date ? *date : NoteRecord::Time{};
}

// Returns the error for the caller to throw.
ConnectorError unexpectedShape() {
    return ConnectorError::internalError("Notes answered in an unexpected shape.");
}

// Columns of one bulk answer: exactly `count` of them, each a list (anything else counts as an
// empty one), all of one length.
std::vector<const ScriptValue::List*> columnsOf(const ScriptValue& answer, std::size_t count) {
    const ScriptValue::List& items = listOf(answer);
    if (items.size() != count) {
        throw unexpectedShape();
    }
    // The pointers lead into the answer, which must outlive them.
    std::vector<const ScriptValue::List*> columns;
    for (const ScriptValue& item : items) {
        columns.push_back(&listOf(item));
        // The readers use one index for all columns, so three ids with two names must fail here
        // instead of reading past the end. The first column is compared with itself.
        if (columns.back()->size() != columns.front()->size()) {
            throw unexpectedShape();
        }
    }
    return columns;
}

}  // namespace

// The match is exact, including case.
const std::set<std::string>& AppleEventNotesScripting::recentlyDeletedFolderNames() {
    static const std::set<std::string> names{"Recently Deleted"};
    return names;
}

std::string_view AppleEventNotesScripting::scriptSource() {
    return kLibrary;
}

// The host must not be null, as call uses it without a check.
AppleEventNotesScripting::AppleEventNotesScripting(std::shared_ptr<ScriptHost> host)
    : host_(std::move(host)) {}

// The one way to the script host. It sends the whole library with each run and picks the handler
// by name; a value comes back only for a finished run, and every other outcome becomes an
// exception.
ScriptValue AppleEventNotesScripting::call(std::string_view handler,
                                           const std::vector<std::string>& arguments) {
    std::string name(handler);
    // AppleScript ignores case in handler names, but an Apple Event that calls a handler must
    // carry the name in lower case, so "ovFolders" goes out as "ovfolders". The unsigned char
    // matters because tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ScriptRun run = host_->run(kLibrary, name, arguments);
    switch (run.status) {
        case ScriptRun::Status::notLoaded:
            throw ConnectorError::internalError("The Notes script didn't load.");
        case ScriptRun::Status::notCompiled:
            throw ConnectorError::internalError("The Notes script didn't compile.");
        case ScriptRun::Status::done:
            // A member of a local is not moved on return by itself; without std::move the whole
            // value would be copied.
            return std::move(run.value);
        case ScriptRun::Status::failed:
            break;
    }
    // An error without a number becomes 0, which matches no case below and ends in the general
    // message.
    const std::int64_t number = run.errorNumber.value_or(0);
    if (number == ScriptHost::notPermittedError || number == ScriptHost::needsConsentError) {
        throw ConnectorError::needsPermission(std::string(permissionText));
    }
    // Reached for handlers that let the error through, such as ovBody. ovNote catches it and
    // returns an empty list instead.
    if (number == ScriptHost::noSuchObjectError) {
        throw ConnectorError::notFound("Notes has no such note or folder.");
    }
    // -1712 is the Apple Event timeout. Notes may still carry out the request afterwards, so a
    // change that ends here is not known to have failed.
    if (number == -1712) {
        throw ConnectorError::internalError("Notes didn't answer in time.");
    }
    throw ConnectorError::internalError("Notes refused (Apple Event error " +
                                        std::to_string(number) + ").");
}

// Turns rows of id, name, account, parent and shared into records, one per folder id, in the order
// in which the ids first appear.
std::vector<NotesFolderRecord> AppleEventNotesScripting::readFolders(const ScriptValue& answer) {
    std::vector<NotesFolderRecord> records;
    std::unordered_map<std::string, std::size_t> placeOf;
    for (const ScriptValue& row : listOf(answer)) {
        const ScriptValue::List* items = row.ifList();
        // Only id and name are required as text. A bad row is skipped and the rest are still read,
        // while the bulk note answers fail as a whole.
        if (!items || items->size() != 5 || !(*items)[0].ifText() || !(*items)[1].ifText()) {
            continue;
        }
        NotesFolderRecord record{*(*items)[0].ifText(), *(*items)[1].ifText(),
                                 textOr((*items)[2], "Notes"), std::nullopt, flagOr((*items)[4])};
        if (recentlyDeletedFolderNames().contains(record.name)) {
            continue;
        }
        // The script's "" for a top-level folder becomes no parent.
        if (const std::string* parent = (*items)[3].ifText(); parent && !parent->empty()) {
            record.parentId = *parent;
        }
        // A folder can arrive twice, once without a parent and once under its parent. For B
        // without parent, A without parent, then B under A, the third row finds B at place 0 and
        // replaces it there, giving B under A, then A.
        const auto [place, first] = placeOf.try_emplace(record.id, records.size());
        if (first) {
            records.push_back(std::move(record));
        } else if (!records[place->second].parentId && record.parentId) {
            // Replacing in place keeps the positions in placeOf right. Any other repeat is
            // dropped, so the first known parent wins.
            records[place->second] = std::move(record);
        }
    }
    return records;
}

// Columns are id, name, creation date, modification date, locked and shared. The answer does not
// name the folder, so the caller's folder id goes into each record.
std::vector<NoteRecord> AppleEventNotesScripting::readNotes(const ScriptValue& answer,
                                                            const std::string& folderId) {
    const std::vector<const ScriptValue::List*> columns = columnsOf(answer, 6);
    std::vector<NoteRecord> notes;
    for (std::size_t i = 0; i < columns[0]->size(); ++i) {
        const std::string* id = (*columns[0])[i].ifText();
        if (!id) {
            continue;
        }
        notes.push_back(NoteRecord{*id, folderId, textOr((*columns[1])[i]),
                                   dateOr((*columns[2])[i]), dateOr((*columns[3])[i]),
                                   flagOr((*columns[4])[i]), flagOr((*columns[5])[i])});
    }
    return notes;
}

// Columns are id, text and locked. If an id occurs twice, the later text wins.
std::map<std::string, std::string> AppleEventNotesScripting::readPlaintexts(
    const ScriptValue& answer) {
    const std::vector<const ScriptValue::List*> columns = columnsOf(answer, 3);
    std::map<std::string, std::string> texts;
    for (std::size_t i = 0; i < columns[0]->size(); ++i) {
        const std::string* id = (*columns[0])[i].ifText();
        // Locked notes are left out of the map, while an unlocked note whose text could not be
        // read is there with "".
        if (!id || flagOr((*columns[2])[i])) {
            continue;
        }
        texts[*id] = textOr((*columns[1])[i]);
    }
    return texts;
}

// The script's empty list for a note it could not get has no seven items and so gives nullopt, as
// does any other unexpected shape.
std::optional<NoteRecord> AppleEventNotesScripting::readNote(const ScriptValue& answer) {
    const ScriptValue::List* items = answer.ifList();
    if (!items || items->size() != 7 || !(*items)[0].ifText() || !(*items)[1].ifText()) {
        return std::nullopt;
    }
    const ScriptValue::List& row = *items;
    return NoteRecord{*row[0].ifText(), *row[1].ifText(), textOr(row[2]), dateOr(row[3]),
                      dateOr(row[4]),   flagOr(row[5]),   flagOr(row[6])};
}

// An answer that is not text gives "", the same as an empty note.
std::string AppleEventNotesScripting::readText(const ScriptValue& answer) {
    return textOr(answer);
}

// Items that are not text are skipped, so a position in the result need not be the attachment's
// position in the note.
std::vector<std::string> AppleEventNotesScripting::readTexts(const ScriptValue& answer) {
    std::vector<std::string> texts;
    for (const ScriptValue& item : listOf(answer)) {
        if (const std::string* text = item.ifText()) {
            texts.push_back(*text);
        }
    }
    return texts;
}

// By now Notes has run the command, so the note may exist even when this throws, and a second try
// could make another.
std::string AppleEventNotesScripting::readCreatedId(const ScriptValue& answer) {
    const std::string* id = answer.ifText();
    if (!id) {
        throw ConnectorError::internalError("Notes didn't say which note it made.");
    }
    return *id;
}

std::vector<NotesFolderRecord> AppleEventNotesScripting::folders() {
    return readFolders(call("ovFolders", {}));
}

// The answer is a temporary that lives until readNotes returns, long enough for the column
// pointers into it.
std::vector<NoteRecord> AppleEventNotesScripting::notes(const std::string& inFolder) {
    return readNotes(call("ovNotes", {inFolder}), inFolder);
}

std::map<std::string, std::string> AppleEventNotesScripting::plaintexts(
    const std::string& inFolder) {
    return readPlaintexts(call("ovPlaintexts", {inFolder}));
}

// A note that is gone gives nullopt here, whereas the other methods that take a note id let the
// script's error through and throw.
std::optional<NoteRecord> AppleEventNotesScripting::note(const std::string& id) {
    return readNote(call("ovNote", {id}));
}

std::string AppleEventNotesScripting::plaintext(const std::string& ofNote) {
    return readText(call("ovPlaintext", {ofNote}));
}

std::string AppleEventNotesScripting::body(const std::string& ofNote) {
    return readText(call("ovBody", {ofNote}));
}

std::vector<std::string> AppleEventNotesScripting::attachmentNames(const std::string& ofNote) {
    return readTexts(call("ovAttachments", {ofNote}));
}

std::string AppleEventNotesScripting::createNote(const std::string& inFolder,
                                                 const std::string& html) {
    return readCreatedId(call("ovCreate", {inFolder, html}));
}

// Replaces the whole body. The script's "true" is ignored here and in the two methods below,
// because a failure arrives as an exception from call.
void AppleEventNotesScripting::setBody(const std::string& ofNote, const std::string& html) {
    call("ovSetBody", {ofNote, html});
}

void AppleEventNotesScripting::moveNote(const std::string& note, const std::string& toFolder) {
    call("ovMove", {note, toFolder});
}

void AppleEventNotesScripting::deleteNote(const std::string& note) {
    call("ovDelete", {note});
}

}  // namespace orvell::notes

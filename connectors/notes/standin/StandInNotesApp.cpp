/*
 * Answers the Notes connector's script handlers from a SQLite file. A run passes, in order, the
 * hold gate, the load and compile step, the automation permission and the planned failures; then
 * answer() picks a Store method by handler name. Store does the SQL and throws RunFailure to give
 * an error number, which run() turns into a failed ScriptRun. mutex_ covers the run log, the
 * compiled scripts and the failure switches, while the store's own mutex covers the connection.
 * The methods that fill or inspect the store skip those steps and call Store directly.
 */
#include "connectors/notes/standin/StandInNotesApp.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>
#include <variant>

#include "connectors/notes/AppleEventNotesScripting.hpp"
#include "connectors/notes/standin/NoteBodyText.hpp"
#include "platform/crypto/UUID.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::notes {

namespace {

// The one key under which automationStatus asks permissions_ and setAutomation sets it, so both
// reach the same entry.
const std::string kAutomationKey = StandInPermissions::key(
    PermissionKind::automation, AppleEventNotesScripting::notesBundleIdentifier);

using Value = std::variant<std::monostate, std::int64_t, std::string>;
using Row = std::vector<Value>;

// Run at each open, so each statement must do no harm to a store that already has its tables.
// Times are whole milliseconds, and a folder with a NULL parent sits directly under its account.
// No foreign keys are declared: the code checks ids before it writes and deletes a note's
// attachments itself.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS store (uuid TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS account (row INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folder (row INTEGER PRIMARY KEY, account INTEGER NOT NULL,"
    " parent INTEGER, name TEXT NOT NULL, shared INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS note (row INTEGER PRIMARY KEY, folder INTEGER NOT NULL,"
    " name TEXT NOT NULL, body TEXT NOT NULL, plaintext TEXT NOT NULL, created INTEGER NOT NULL,"
    " modified INTEGER NOT NULL, locked INTEGER NOT NULL DEFAULT 0,"
    " shared INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS note_folder ON note (folder);"
    "CREATE TABLE IF NOT EXISTS attachment (row INTEGER PRIMARY KEY, note INTEGER NOT NULL,"
    " name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS attachment_note ON attachment (note);";

// Thrown inside a handler to end the run with an error number.
struct RunFailure {
    // The struct is not a std::exception, so it needs a catch of its own, as in run() and
    // addNotes.
    std::int64_t number;
};

std::int64_t millisecondsOf(std::chrono::system_clock::time_point time) {
    return wholeMilliseconds(time);
}

// Takes a stored millisecond count back to a date, cut toward zero if Date counts in a coarser
// unit.
ScriptValue dateOf(std::int64_t milliseconds) {
    return ScriptValue(ScriptValue::Date(std::chrono::duration_cast<ScriptValue::Date::duration>(
        std::chrono::milliseconds(milliseconds))));
}

}  // namespace

// One connection to the store file; statements take their values only as bound parameters.
struct StandInNotesApp::Store {
    sqlite3* db = nullptr;
    // Part of each id. It is kept in the file, so ids stay good when the store is opened again,
    // and an id made by a store with another uuid matches nothing here.
    std::string uuid;
    // Store's methods do not take it: the caller locks it once and holds it from the id check to
    // the last statement, so no other thread can slip in between.
    std::mutex mutex;

    // Opens the file, creating it if need be, then makes the tables and seeds a new store. A throw
    // from here means the destructor will not run, so both failure paths close the connection
    // themselves.
    explicit Store(const std::filesystem::path& file) {
        // A folder that cannot be made is not reported here; the open below then fails with a
        // message.
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            // A failed open still leaves a handle unless memory ran out. The message belongs to
            // that handle, so it is copied before the close.
            const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close(db);
            throw std::runtime_error("The Notes stand-in store did not open: " + message);
        }
        // A statement that meets another connection's lock waits up to ten seconds before it fails
        // as busy.
        sqlite3_busy_timeout(db, 10'000);
        try {
            execute(std::string(kSchema));
            const std::vector<Row> rows = query("SELECT uuid FROM store");
            // No store row means a new file. Its uuid, first account and "Notes" folder go in as
            // one transaction, so a failure midway leaves no store row and the next open seeds
            // again.
            if (rows.empty()) {
                execute("BEGIN IMMEDIATE");
                uuid = UUID::random().uppercaseString();
                run("INSERT INTO store (uuid) VALUES (?)", {uuid});
                const std::int64_t account =
                    run("INSERT INTO account (name) VALUES (?)", {std::string("On this computer")});
                run("INSERT INTO folder (account, name) VALUES (?, ?)",
                    {account, std::string("Notes")});
                execute("COMMIT");
            } else {
                uuid = text(rows[0][0]);
            }
        } catch (...) {
            sqlite3_close(db);
            throw;
        }
    }

    ~Store() { sqlite3_close(db); }

    // A value of another type, NULL included, reads as an empty string here and as 0 in integer().
    static std::string text(const Value& value) {
        const std::string* text = std::get_if<std::string>(&value);
        return text ? *text : std::string();
    }
    static std::int64_t integer(const Value& value) {
        const std::int64_t* number = std::get_if<std::int64_t>(&value);
        return number ? *number : 0;
    }

    // For SQL without values. Unlike query(), it runs several statements in one string, which
    // kSchema needs.
    void execute(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // Copied first, since SQLite's message has to be freed before the throw.
            const std::string message = error ? error : "failed";
            sqlite3_free(error);
            throw std::runtime_error(message);
        }
    }

    // Prepares one statement, binds the values in order, steps it to the end and copies the rows
    // out, so the result outlives the statement. Changes go through here too and give no rows.
    std::vector<Row> query(const std::string& sql, const std::vector<Value>& values = {}) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
        // Finalizes the statement on each way out, the throws below included.
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // SQLite counts parameters from 1, the vector from 0.
            const int at = static_cast<int>(i + 1);
            if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
                sqlite3_bind_int64(raw, at, *number);
            } else if (const auto* text = std::get_if<std::string>(&values[i])) {
                sqlite3_bind_text(raw, at, text->data(), static_cast<int>(text->size()),
                                  SQLITE_TRANSIENT);
            } else {
                // An empty Value is stored as NULL; addFolder relies on this for a folder without
                // a parent.
                sqlite3_bind_null(raw, at);
            }
        }
        std::vector<Row> rows;
        for (;;) {
            const int step = sqlite3_step(raw);
            if (step == SQLITE_DONE) {
                break;
            }
            // A lock that outlasts the timeout or a broken constraint ends here; inside a script
            // run it becomes eventFailedError.
            if (step != SQLITE_ROW) {
                throw std::runtime_error(sqlite3_errmsg(db));
            }
            Row row;
            for (int column = 0; column < sqlite3_column_count(raw); ++column) {
                switch (sqlite3_column_type(raw, column)) {
                    case SQLITE_INTEGER:
                        row.emplace_back(std::int64_t{sqlite3_column_int64(raw, column)});
                        break;
                    case SQLITE_NULL:
                        row.emplace_back(std::monostate{});
                        break;
                    default: {
                        // The text is fetched before its length, because fetching may convert the
                        // value and the length must be that of the converted text. Floats and
                        // blobs come this way as well.
                        const auto* bytes = sqlite3_column_text(raw, column);
                        row.emplace_back(std::string(
                            bytes ? reinterpret_cast<const char*>(bytes) : "",
                            static_cast<std::size_t>(sqlite3_column_bytes(raw, column))));
                    }
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // Runs a change; answers the new row's number.
    std::int64_t run(const std::string& sql, const std::vector<Value>& values) {
        // After an UPDATE or DELETE the number returned is left from an earlier insert; setBody,
        // move and remove ignore it.
        query(sql, values);
        return sqlite3_last_insert_rowid(db);
    }

    // Row 7 of "ICNote" ends in "/ICNote/p7". rowOf takes the same form apart, so the two must
    // change together.
    std::string idOf(std::string_view entity, std::int64_t row) const {
        return "x-coredata://" + uuid + "/" + std::string(entity) + "/p" + std::to_string(row);
    }

    // The row an id of this store names, none for any other text.
    std::optional<std::int64_t> rowOf(std::string_view entity, std::string_view id) const {
        const std::string prefix = "x-coredata://" + uuid + "/" + std::string(entity) + "/p";
        // The entity is in the prefix, so a folder's id is refused where a note's is wanted.
        // Eighteen digits at most keep the number below one quintillion, well inside 64 bits, so
        // the sum below cannot overflow.
        if (id.substr(0, prefix.size()) != prefix || id.size() == prefix.size() ||
            id.size() - prefix.size() > 18) {
            return std::nullopt;
        }
        std::int64_t row = 0;
        for (char c : id.substr(prefix.size())) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            // "12" goes from 1 to 1 * 10 + 2 = 12.
            row = row * 10 + (c - '0');
        }
        return row;
    }

    // Checks the form of the id first and then that the row is there. Table and entity must belong
    // together, as "note" and "ICNote" do, or the number would be looked up in the wrong table.
    std::optional<std::int64_t> existing(std::string_view table, std::string_view entity,
                                         std::string_view id) {
        const std::optional<std::int64_t> row = rowOf(entity, id);
        // The table name is one of ours, never outside input.
        if (!row ||
            query("SELECT row FROM " + std::string(table) + " WHERE row = ?", {*row}).empty()) {
            return std::nullopt;
        }
        return row;
    }

    // For script handlers, where an unknown id has to end the run with an error number. The
    // methods that fill the store call existing() themselves and throw std::invalid_argument
    // instead.
    std::int64_t folderRow(std::string_view id) {
        const std::optional<std::int64_t> row = existing("folder", "ICFolder", id);
        if (!row) {
            throw RunFailure{ScriptHost::noSuchObjectError};
        }
        return *row;
    }

    std::int64_t noteRow(std::string_view id) {
        const std::optional<std::int64_t> row = existing("note", "ICNote", id);
        if (!row) {
            throw RunFailure{ScriptHost::noSuchObjectError};
        }
        return *row;
    }

    // Writes a note's body with its plain text and name; a body too large fails the event.
    static std::pair<std::string, std::string> textOf(const std::string& html) {
        // Only computes; insertNote and setBody store the result. Both call this before their
        // first statement, so a refused body changes nothing.
        std::optional<std::string> plain = noteBodyPlainText(html);
        if (!plain) {
            throw RunFailure{eventFailedError};
        }
        // Copied out of the text before the text is moved away.
        std::string name = noteNameFromPlainText(*plain);
        return {std::move(*plain), std::move(name)};
    }

    // Adds the note and its attachments and gives the row. That can take several statements, so
    // addNotes wraps it in a transaction; create() passes no attachments and needs just one.
    std::int64_t insertNote(std::int64_t folder, const StandInNote& note, std::int64_t now) {
        const auto [plain, name] = textOf(note.html);
        const std::int64_t created = note.createdAt ? millisecondsOf(*note.createdAt) : now;
        // Falls back to the creation time, not to now: created at 1000 with now at 5000 and no
        // modified time gives 1000 for both.
        const std::int64_t modified = note.modifiedAt ? millisecondsOf(*note.modifiedAt) : created;
        const std::int64_t row = run(
            "INSERT INTO note (folder, name, body, plaintext, created, modified, locked, shared)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {folder, name, note.html, plain, created, modified, std::int64_t{note.locked},
             std::int64_t{note.shared}});
        for (const std::string& attachment : note.attachments) {
            run("INSERT INTO attachment (note, name) VALUES (?, ?)", {row, attachment});
        }
        return row;
    }

    // Appends the folders under one parent, each followed at once by everything inside it, so a
    // parent comes before its children. A row holds id, name, account name, parent id (empty at
    // the top) and the shared flag, in the order the reader of the script's answer gets them.
    void collect(ScriptValue::List& rows, std::int64_t account, const std::string& accountName,
                 const std::optional<std::int64_t>& parent) {
        // Two queries, because in SQL "parent = NULL" matches no row; the top level needs IS NULL.
        const std::vector<Row> folders =
            parent ? query(
                         "SELECT row, name, shared FROM folder WHERE account = ? AND parent = ?"
                         " ORDER BY row",
                         {account, *parent})
                   : query(
                         "SELECT row, name, shared FROM folder WHERE account = ? AND parent IS "
                         "NULL ORDER BY row",
                         {account});
        for (const Row& folder : folders) {
            const std::int64_t row = integer(folder[0]);
            rows.emplace_back(ScriptValue::List{idOf("ICFolder", row), text(folder[1]), accountName,
                                                parent ? idOf("ICFolder", *parent) : std::string(),
                                                integer(folder[2]) != 0});
            // The folder just listed becomes the parent for the next level; a folder with no
            // children ends the descent.
            collect(rows, account, accountName, row);
        }
    }

    ScriptValue folders() {
        ScriptValue::List rows;
        for (const Row& account : query("SELECT row, name FROM account ORDER BY row")) {
            collect(rows, integer(account[0]), text(account[1]), std::nullopt);
        }
        return rows;
    }

    // Shared by notes() and plaintexts(), so both list a folder in the same order, newest change
    // first. The row number settles equal times, with the later insert in front.
    static constexpr std::string_view kNoteOrder = " ORDER BY modified DESC, row DESC";

    // Answers six lists side by side rather than one per note: entry i of each belongs to the same
    // note, so each pass must add to all six. An unknown folder is an error, an empty one gives
    // six empty lists.
    ScriptValue notes(const std::string& folderId) {
        const std::int64_t folder = folderRow(folderId);
        ScriptValue::List ids, names, created, modified, locks, shares;
        for (const Row& note : query(
                 "SELECT row, name, created, modified, locked, shared FROM note WHERE folder = ?" +
                     std::string(kNoteOrder),
                 {folder})) {
            ids.emplace_back(idOf("ICNote", integer(note[0])));
            names.emplace_back(text(note[1]));
            created.push_back(dateOf(integer(note[2])));
            modified.push_back(dateOf(integer(note[3])));
            locks.emplace_back(integer(note[4]) != 0);
            shares.emplace_back(integer(note[5]) != 0);
        }
        return ScriptValue::List{ids, names, created, modified, locks, shares};
    }

    // Answers ids, texts and locked flags side by side, locked notes included. bulkFailure stands
    // for the whole read going wrong, failingNote for one note that cannot be read; a failing note
    // outside this folder has no effect.
    ScriptValue plaintexts(const std::string& folderId,
                           const std::optional<std::int64_t>& bulkFailure,
                           const std::optional<std::string>& failingNote) {
        const std::int64_t folder = folderRow(folderId);
        ScriptValue::List ids, texts, locks;
        const std::vector<Row> notes = query(
            "SELECT row, plaintext, locked FROM note WHERE folder = ?" + std::string(kNoteOrder),
            {folder});
        bool failingRead = false;
        for (const Row& note : notes) {
            // With no failing note set, the comparison with an empty optional is false for each
            // note.
            failingRead = failingRead || idOf("ICNote", integer(note[0])) == failingNote;
        }
        // One note that does not read fails the bulk read, as with the real app.
        const std::optional<std::int64_t> bulk =
            bulkFailure
                ? bulkFailure
                : (failingRead ? std::optional<std::int64_t>(eventFailedError) : std::nullopt);
        // Only the two permission errors end the run. Another number still gives the rows, as if
        // the notes had been read one by one: with X failing beside Y, the texts are empty for X
        // and whole for Y.
        if (bulk &&
            (*bulk == ScriptHost::notPermittedError || *bulk == ScriptHost::needsConsentError)) {
            throw RunFailure{*bulk};
        }
        for (const Row& note : notes) {
            const std::string id = idOf("ICNote", integer(note[0]));
            ids.emplace_back(id);
            texts.emplace_back(bulk && id == failingNote ? std::string() : text(note[1]));
            locks.emplace_back(integer(note[2]) != 0);
        }
        return ScriptValue::List{ids, texts, locks};
    }

    // An unknown note gives an empty list, not an error, unlike the handlers that go through
    // noteRow. A known one gives seven fields whose order is part of the answer.
    ScriptValue note(const std::string& noteId) {
        const std::optional<std::int64_t> row = existing("note", "ICNote", noteId);
        if (!row) {
            return ScriptValue::List{};
        }
        const Row note =
            query("SELECT folder, name, created, modified, locked, shared FROM note WHERE row = ?",
                  {*row})[0];
        return ScriptValue::List{
            idOf("ICNote", *row),     idOf("ICFolder", integer(note[0])), text(note[1]),
            dateOf(integer(note[2])), dateOf(integer(note[3])),           integer(note[4]) != 0,
            integer(note[5]) != 0};
    }

    // Takes SQL with one parameter, the note's row, and one result column. noteRow throws for an
    // unknown note before the query runs, so the first row is there to be read.
    std::string column(const std::string& noteId, const char* sql) {
        return text(query(sql, {noteRow(noteId)})[0][0]);
    }

    // In the order they were added. An unknown note is an error, so an empty list means a note
    // without attachments.
    ScriptValue attachments(const std::string& noteId) {
        ScriptValue::List names;
        for (const Row& row :
             query("SELECT name FROM attachment WHERE note = ? ORDER BY row", {noteRow(noteId)})) {
            names.emplace_back(text(row[0]));
        }
        return names;
    }

    // The folder is checked before the body is parsed, so an unknown folder is the error given
    // when both are bad. Only the body is filled in, so both dates become now.
    ScriptValue create(const std::string& folderId, const std::string& html, std::int64_t now) {
        const std::int64_t folder = folderRow(folderId);
        return idOf("ICNote", insertNote(folder, StandInNote{html, {}, {}, false, false, {}}, now));
    }

    // Name and plain text follow from the body and are rewritten with it, in one statement, so the
    // three cannot drift apart. The new modified time puts the note at the front of its folder's
    // list.
    ScriptValue setBody(const std::string& noteId, const std::string& html, std::int64_t now) {
        const std::int64_t row = noteRow(noteId);
        const auto [plain, name] = textOf(html);
        run("UPDATE note SET body = ?, plaintext = ?, name = ?, modified = ? WHERE row = ?",
            {html, plain, name, now, row});
        return true;
    }

    // Both ids are resolved before the update, so a bad folder leaves the note where it was. The
    // modified time stays as it is.
    ScriptValue move(const std::string& noteId, const std::string& folderId) {
        const std::int64_t row = noteRow(noteId);
        const std::int64_t folder = folderRow(folderId);
        run("UPDATE note SET folder = ? WHERE row = ?", {folder, row});
        return true;
    }

    // The first deletion moves a note to its account's "Recently Deleted" folder; deleting it from
    // there erases it.
    ScriptValue remove(const std::string& noteId) {
        const std::int64_t row = noteRow(noteId);
        // Takes the write lock before reading, so no other connection can change the note's folder
        // or add the bin between the lookup and the change.
        execute("BEGIN IMMEDIATE");
        try {
            const Row place = query(
                "SELECT folder.account, folder.name FROM note JOIN folder ON folder.row = "
                "note.folder WHERE note.row = ?",
                {row})[0];
            const std::int64_t account = integer(place[0]);
            // The folder's name alone marks it as the bin.
            if (text(place[1]) == recentlyDeletedName) {
                // Attachments go with the note; nothing in the schema would remove them.
                run("DELETE FROM attachment WHERE note = ?", {row});
                run("DELETE FROM note WHERE row = ?", {row});
            } else {
                // The bin is looked for directly under the note's account and made on the first
                // deletion there. Later deletions reuse it, the lowest row if several match.
                const std::vector<Row> bins = query(
                    "SELECT row FROM folder WHERE account = ? AND parent IS NULL AND name = ?"
                    " ORDER BY row",
                    {account, std::string(recentlyDeletedName)});
                const std::int64_t bin =
                    bins.empty() ? run("INSERT INTO folder (account, name) VALUES (?, ?)",
                                       {account, std::string(recentlyDeletedName)})
                                 : integer(bins[0][0]);
                run("UPDATE note SET folder = ? WHERE row = ?", {bin, row});
            }
            execute("COMMIT");
        } catch (...) {
            // Without this the connection would stay inside the transaction, and the next BEGIN
            // would fail.
            execute("ROLLBACK");
            throw;
        }
        return true;
    }
};

// An empty clock is replaced by the system clock. permissions may be null; the status then lives
// in automation_. The store opens from file_, as the parameter has been moved from, and a store
// that does not open makes the constructor throw.
StandInNotesApp::StandInNotesApp(std::filesystem::path file,
                                 std::shared_ptr<StandInPermissions> permissions, Clock clock)
    : file_(std::move(file)),
      permissions_(std::move(permissions)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      store_(std::make_unique<Store>(file_)) {}

StandInNotesApp::~StandInNotesApp() = default;

std::filesystem::path StandInNotesApp::defaultLocation() {
    return applicationSupportFolder() / "Orvell Stand-ins" / "notes.sqlite";
}

// Reports failure through the ScriptRun it returns. The steps run in a fixed order, so a script
// that does not compile is reported before a missing permission, and a missing permission uses up
// none of the planned failures.
ScriptRun StandInNotesApp::run(std::string_view source, std::string_view handler,
                               const std::vector<std::string>& arguments) {
    {
        std::unique_lock lock(mutex_);
        // Logged before anything can go wrong, so runs() also shows runs that are held or fail.
        runs_.push_back({std::string(handler), arguments});
        ++held_;
        // Gives up mutex_ while it waits, so release() and the other methods can get in. With
        // nothing holding, it passes straight through.
        released_.wait(lock, [&] { return !holding_; });
        --held_;
        // A source is loaded and compiled once; later runs skip both checks until compiled_ is
        // cleared.
        if (!compiled_.contains(source)) {
            // Each flag works once. With both set, the first run reports notLoaded and the next
            // one notCompiled.
            if (failNextLoad_) {
                failNextLoad_ = false;
                return ScriptRun::notLoaded();
            }
            // Only the connector's own script compiles; any other source fails each time, flag or
            // no flag.
            if (failNextCompile_ || source != AppleEventNotesScripting::scriptSource()) {
                failNextCompile_ = false;
                return ScriptRun::notCompiled();
            }
            compiled_.emplace(source);
        }
    }
    // Asks without prompting. mutex_ has been let go by now, since automationStatus may take it
    // itself.
    switch (automationStatus(AppleEventNotesScripting::notesBundleIdentifier, false)) {
        case PermissionStatus::denied:
            return ScriptRun::failed(notPermittedError);
        case PermissionStatus::notDetermined:
            return ScriptRun::failed(needsConsentError);
        case PermissionStatus::granted:
        // An unknown status does not stop the run; only a clear no or an open question does.
        case PermissionStatus::unknown:
            break;
    }
    {
        std::lock_guard lock(mutex_);
        // One entry is used up for each run that gets this far, whatever its handler. An entry
        // without a number fails the run without one.
        if (!failures_.empty()) {
            const std::optional<std::int64_t> number = failures_.front();
            failures_.erase(failures_.begin());
            return ScriptRun::failed(number);
        }
        // Waits for its own handler and then goes. While queued failures remain they come first
        // and leave this one in place.
        if (const auto it = handlerFailures_.find(std::string(handler));
            it != handlerFailures_.end()) {
            const std::optional<std::int64_t> number = it->second;
            handlerFailures_.erase(it);
            return ScriptRun::failed(number);
        }
    }
    try {
        return answer(handler, arguments);
    } catch (const RunFailure& failure) {
        // Comes from the checks inside Store and answer(), and carries the number the script would
        // have ended with.
        return ScriptRun::failed(failure.number);
    } catch (const std::exception&) {
        // Other exceptions, such as SQLite errors, have no script number of their own and count as
        // a failed event.
        return ScriptRun::failed(eventFailedError);
    }
}

// Runs one handler against the store and lets exceptions pass to run(). The store's mutex is held
// for the whole handler, so handlers do not overlap on the connection.
ScriptRun StandInNotesApp::answer(std::string_view handler,
                                  const std::vector<std::string>& arguments) {
    std::optional<std::int64_t> bulkFailure;
    std::optional<std::string> failingNote;
    {
        // The switches are copied and mutex_ released before the store's mutex is taken, so the
        // two are not held together.
        std::lock_guard lock(mutex_);
        bulkFailure = bulkPlaintextFailure_;
        failingNote = failingPlaintext_;
    }
    const std::int64_t now = millisecondsOf(clock_());
    // Must come before arguments is indexed: a wrong number of arguments then fails the event
    // instead of reading past the end.
    const auto count = [&](std::size_t n) {
        if (arguments.size() != n) {
            throw RunFailure{eventFailedError};
        }
    };
    std::lock_guard lock(store_->mutex);
    Store& store = *store_;
    if (handler == "ovfolders") {
        count(0);
        return ScriptRun::done(store.folders());
    }
    // Answers an empty list without touching the store or checking the arguments.
    if (handler == "ovcollect") {
        return ScriptRun::done(ScriptValue::List{});
    }
    if (handler == "ovnotes") {
        count(1);
        return ScriptRun::done(store.notes(arguments[0]));
    }
    if (handler == "ovplaintexts") {
        count(1);
        return ScriptRun::done(store.plaintexts(arguments[0], bulkFailure, failingNote));
    }
    if (handler == "ovnote") {
        count(1);
        return ScriptRun::done(store.note(arguments[0]));
    }
    if (handler == "ovplaintext") {
        count(1);
        // The note that spoils the bulk read fails here too, before the store is asked whether it
        // exists.
        if (arguments[0] == failingNote) {
            return ScriptRun::failed(eventFailedError);
        }
        return ScriptRun::done(
            store.column(arguments[0], "SELECT plaintext FROM note WHERE row = ?"));
    }
    if (handler == "ovbody") {
        count(1);
        return ScriptRun::done(store.column(arguments[0], "SELECT body FROM note WHERE row = ?"));
    }
    if (handler == "ovattachments") {
        count(1);
        return ScriptRun::done(store.attachments(arguments[0]));
    }
    if (handler == "ovcreate") {
        count(2);
        return ScriptRun::done(store.create(arguments[0], arguments[1], now));
    }
    if (handler == "ovsetbody") {
        count(2);
        return ScriptRun::done(store.setBody(arguments[0], arguments[1], now));
    }
    if (handler == "ovmove") {
        count(2);
        return ScriptRun::done(store.move(arguments[0], arguments[1]));
    }
    if (handler == "ovdelete") {
        count(1);
        return ScriptRun::done(store.remove(arguments[0]));
    }
    // A handler name not listed above counts as a failed event.
    return ScriptRun::failed(eventFailedError);
}

// Knows about Notes alone and answers unknown for another bundle. With permissions_ set, ask
// decides between request() and a plain status(); without it, ask makes no difference and
// automation_ is the answer.
PermissionStatus StandInNotesApp::automationStatus(std::string_view bundleIdentifier, bool ask) {
    if (bundleIdentifier != AppleEventNotesScripting::notesBundleIdentifier) {
        return PermissionStatus::unknown;
    }
    if (permissions_) {
        return ask ? permissions_->request(kAutomationKey) : permissions_->status(kAutomationKey);
    }
    std::lock_guard lock(mutex_);
    return automation_;
}

std::string StandInNotesApp::addAccount(const std::string& name) {
    std::lock_guard lock(store_->mutex);
    return store_->idOf("ICAccount", store_->run("INSERT INTO account (name) VALUES (?)", {name}));
}

// A bad account or parent throws std::invalid_argument, not RunFailure, because no script run is
// there to turn it into an error number.
std::string StandInNotesApp::addFolder(const std::string& accountId, const std::string& name,
                                       const std::optional<std::string>& parentFolderId,
                                       bool shared) {
    std::lock_guard lock(store_->mutex);
    const std::optional<std::int64_t> account = store_->existing("account", "ICAccount", accountId);
    if (!account) {
        throw std::invalid_argument("no such account");
    }
    // Starts out empty, which is stored as NULL and puts the folder directly under the account.
    Value parent;
    if (parentFolderId) {
        const std::optional<std::int64_t> row =
            store_->existing("folder", "ICFolder", *parentFolderId);
        if (!row) {
            throw std::invalid_argument("no such folder");
        }
        parent = *row;
    }
    return store_->idOf("ICFolder", store_->run("INSERT INTO folder (account, parent, name, "
                                                "shared) VALUES (?, ?, ?, ?)",
                                                {*account, parent, name, std::int64_t{shared}}));
}

std::string StandInNotesApp::addNote(const std::string& folderId, const StandInNote& note) {
    // addNotes either throws or gives one id per note, so front() has something to read.
    return addNotes(folderId, {note}).front();
}

// Adds all the notes or none, and gives their ids in the order of the input.
std::vector<std::string> StandInNotesApp::addNotes(const std::string& folderId,
                                                   const std::vector<StandInNote>& notes) {
    // Read once for the whole batch: notes without dates share one time, and the later ones are
    // then listed first by row.
    const std::int64_t now = millisecondsOf(clock_());
    std::lock_guard lock(store_->mutex);
    const std::optional<std::int64_t> folder = store_->existing("folder", "ICFolder", folderId);
    if (!folder) {
        throw std::invalid_argument("no such folder");
    }
    std::vector<std::string> ids;
    store_->execute("BEGIN IMMEDIATE");
    try {
        for (const StandInNote& note : notes) {
            ids.push_back(store_->idOf("ICNote", store_->insertNote(*folder, note, now)));
        }
        store_->execute("COMMIT");
    } catch (const RunFailure&) {
        store_->execute("ROLLBACK");
        throw std::invalid_argument("a body the app refuses");
    } catch (...) {
        store_->execute("ROLLBACK");
        throw;
    }
    return ids;
}

// Names need not be unique, within or across accounts, so this gives a list, oldest row first and
// empty when nothing matches.
std::vector<std::string> StandInNotesApp::foldersNamed(const std::string& name) const {
    std::lock_guard lock(store_->mutex);
    std::vector<std::string> ids;
    for (const Row& row :
         store_->query("SELECT row FROM folder WHERE name = ? ORDER BY row", {name})) {
        ids.push_back(store_->idOf("ICFolder", Store::integer(row[0])));
    }
    return ids;
}

std::vector<std::string> StandInNotesApp::accountIds() const {
    std::lock_guard lock(store_->mutex);
    std::vector<std::string> ids;
    for (const Row& row : store_->query("SELECT row FROM account ORDER BY row")) {
        ids.push_back(store_->idOf("ICAccount", Store::integer(row[0])));
    }
    return ids;
}

// Reads the stored columns directly, body included, with no regard for permission or planned
// failures. Times stay in milliseconds.
std::optional<StandInNotesApp::StoredNote> StandInNotesApp::storedNote(
    const std::string& noteId) const {
    std::lock_guard lock(store_->mutex);
    const std::optional<std::int64_t> row = store_->existing("note", "ICNote", noteId);
    if (!row) {
        return std::nullopt;
    }
    const Row note = store_->query(
        "SELECT folder, name, body, plaintext, created, modified, locked, shared FROM note"
        " WHERE row = ?",
        {*row})[0];
    // Filled by position: the indexes follow the columns of the SELECT above, so a change to one
    // needs the same change in the other.
    StoredNote stored{noteId,
                      store_->idOf("ICFolder", Store::integer(note[0])),
                      Store::text(note[1]),
                      Store::text(note[2]),
                      Store::text(note[3]),
                      Store::integer(note[4]),
                      Store::integer(note[5]),
                      Store::integer(note[6]) != 0,
                      Store::integer(note[7]) != 0,
                      {}};
    for (const Row& attachment :
         store_->query("SELECT name FROM attachment WHERE note = ? ORDER BY row", {*row})) {
        stored.attachments.push_back(Store::text(attachment[0]));
    }
    return stored;
}

std::string StandInNotesApp::folderName(const std::string& folderId) const {
    std::lock_guard lock(store_->mutex);
    const std::optional<std::int64_t> row = store_->existing("folder", "ICFolder", folderId);
    // An unknown folder gives an empty string, not an error.
    return row ? Store::text(store_->query("SELECT name FROM folder WHERE row = ?", {*row})[0][0])
               : std::string();
}

// Writes to the place automationStatus reads from: permissions_ when there is one, else
// automation_.
void StandInNotesApp::setAutomation(PermissionStatus status) {
    if (permissions_) {
        permissions_->set(kAutomationKey, status);
        return;
    }
    std::lock_guard lock(mutex_);
    automation_ = status;
}

// Replaces what is left of an earlier queue instead of adding to it; an empty vector cancels it.
void StandInNotesApp::failNextRuns(std::vector<std::optional<std::int64_t>> errorNumbers) {
    std::lock_guard lock(mutex_);
    failures_ = std::move(errorNumbers);
}

// One entry per handler: a second call before the handler runs overwrites the first.
void StandInNotesApp::failNextRunOf(const std::string& handler,
                                    std::optional<std::int64_t> errorNumber) {
    std::lock_guard lock(mutex_);
    handlerFailures_[handler] = errorNumber;
}

// Stays in force for each bulk read until changed, unlike the failures used up by one run; none
// turns it off.
void StandInNotesApp::setBulkPlaintextFailure(std::optional<std::int64_t> errorNumber) {
    std::lock_guard lock(mutex_);
    bulkPlaintextFailure_ = errorNumber;
}

// Also lasts until changed, and affects both the bulk read of the note's folder and the single
// read of its text.
void StandInNotesApp::setFailingPlaintext(std::optional<std::string> noteId) {
    std::lock_guard lock(mutex_);
    failingPlaintext_ = std::move(noteId);
}

void StandInNotesApp::failNextLoad() {
    std::lock_guard lock(mutex_);
    failNextLoad_ = true;
    // run() looks at the flag only for a source it has not compiled yet, so without this a script
    // already in use would not fail.
    compiled_.clear();
}

void StandInNotesApp::failNextCompile() {
    std::lock_guard lock(mutex_);
    failNextCompile_ = true;
    // Forgets the compiled script for the same reason as in failNextLoad.
    compiled_.clear();
}

// Stops runs at the gate in run(), after they are logged. A run already past the gate goes on to
// its end.
void StandInNotesApp::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void StandInNotesApp::release() {
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    // Several runs may be waiting, so all are woken.
    released_.notify_all();
}

std::size_t StandInNotesApp::heldRuns() const {
    std::lock_guard lock(mutex_);
    // Right after release() the woken runs may not have counted themselves out of held_ yet;
    // testing holding_ gives 0 at once.
    return holding_ ? held_ : 0;
}

// Gives a copy made under the lock, so the caller can read it while further runs are logged.
std::vector<StandInNotesRun> StandInNotesApp::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

// Empties only the log; held runs, compiled scripts and planned failures stay.
void StandInNotesApp::clearRuns() {
    std::lock_guard lock(mutex_);
    runs_.clear();
}

}  // namespace orvell::notes

/*
 * Wraps SQLite for the catalog: opening and creating it, running statements, and turning SQLite
 * result codes into CatalogError. A CatalogConnection owns the handle and a Statement borrows it,
 * so each statement has to be destroyed before its connection; declaring it after the connection
 * in the same scope does that. The usual path is bind, then step while it answers true, reading
 * columns of the current row, with reset before the next use. Times cross between seconds and
 * whole milliseconds through the two functions at the top.
 */
#include "connectors/photos/standin/PhotoCatalog.hpp"

#include <cmath>
#include <limits>

#include "platform/crypto/UUID.hpp"

namespace orvell::photos::standin {

// Halves round away from zero: 0.0625 s is 62.5 ms and gives 63, while -0.0625 gives -63.
// Infinities end in the saturating branches.
std::int64_t millisecondsFromSeconds(double seconds) {
    if (std::isnan(seconds)) {
        return 0;
    }
    const double milliseconds = seconds * 1000.0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    // The largest 64-bit integer, 2^63 - 1, has no exact double, so the test is against 2^63
    // itself. Without it llround would get a value it can't represent.
    if (milliseconds >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (milliseconds <= -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return std::llround(milliseconds);
}

// Exact up to 2^53 milliseconds before the division; larger counts may lose their last digits in
// the double.
double secondsFromMilliseconds(std::int64_t milliseconds) {
    return static_cast<double>(milliseconds) / 1000.0;
}

namespace {

// Reads the error text from the handle, so it has to run before the handle is closed or used for
// another call.
[[noreturn]] void fail(sqlite3* db, const char* what) {
    std::string message = what;
    if (db != nullptr) {
        message += ": ";
        message += sqlite3_errmsg(db);
    }
    throw CatalogError(message);
}

// Every statement says IF NOT EXISTS, so running it on a finished catalog changes nothing. The
// index on (creation_ms, id) matches the order in which assets are listed. The key of members
// keeps an asset from being in one album twice, and AUTOINCREMENT keeps a sequence number from
// being used again after its row is gone.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS assets (
  id INTEGER PRIMARY KEY,
  local_id TEXT NOT NULL UNIQUE,
  creation_ms INTEGER,
  added_ms INTEGER NOT NULL,
  media_type INTEGER NOT NULL,
  subtype_mask INTEGER NOT NULL DEFAULT 0,
  burst_id TEXT,
  represents_burst INTEGER NOT NULL DEFAULT 0,
  selfie INTEGER NOT NULL DEFAULT 0,
  pixel_width INTEGER NOT NULL,
  pixel_height INTEGER NOT NULL,
  duration REAL NOT NULL DEFAULT 0,
  favorite INTEGER NOT NULL DEFAULT 0,
  hidden INTEGER NOT NULL DEFAULT 0,
  latitude REAL,
  longitude REAL,
  file_name TEXT,
  file_type TEXT,
  original_file TEXT NOT NULL,
  render_file TEXT,
  adjustment_data BLOB,
  camera_make TEXT,
  camera_model TEXT,
  lens_model TEXT,
  focal_length REAL,
  aperture REAL,
  exposure_time REAL,
  iso INTEGER,
  deleted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS assets_by_creation ON assets (creation_ms, id);
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY,
  local_id TEXT NOT NULL UNIQUE,
  title TEXT,
  parent_id INTEGER REFERENCES folders (id),
  position INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS albums (
  id INTEGER PRIMARY KEY,
  local_id TEXT NOT NULL UNIQUE,
  title TEXT,
  subtype INTEGER NOT NULL DEFAULT 2,
  folder_id INTEGER REFERENCES folders (id),
  top_level INTEGER NOT NULL DEFAULT 1,
  position INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS members (
  album_id INTEGER NOT NULL REFERENCES albums (id),
  asset_id INTEGER NOT NULL REFERENCES assets (id),
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (album_id, asset_id)
);
CREATE INDEX IF NOT EXISTS members_by_asset ON members (asset_id);
CREATE TABLE IF NOT EXISTS changes (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  asset_id INTEGER NOT NULL,
  at_ms INTEGER NOT NULL
);
)";

}  // namespace

// A constructor that throws doesn't run its destructor, so each failure path closes the handle by
// hand.
CatalogConnection::CatalogConnection(const std::filesystem::path& file, Mode mode) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (mode == Mode::create) {
        flags |= SQLITE_OPEN_CREATE;
    }
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must still be closed;
        // closing null does nothing.
        sqlite3_close(db_);
        db_ = nullptr;
        throw CatalogError("The catalog couldn't be opened.");
    }
    // SQLite may open a write-protected file read-only although read-write was asked for, and
    // reports success.
    if (sqlite3_db_readonly(db_, "main") != 0) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw CatalogError("The catalog is read-only.");
    }
    // Set before the first statement, so that switching to WAL also waits up to 10 seconds for
    // another connection's lock.
    sqlite3_busy_timeout(db_, 10'000);
    // A catalog that is not a database (or cannot be read) fails here rather than mid-query.
    try {
        execute("PRAGMA journal_mode=WAL");
    } catch (const CatalogError&) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

CatalogConnection::~CatalogConnection() {
    sqlite3_close(db_);
}

void CatalogConnection::execute(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a string_view doesn't promise.
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(db_, "catalog statement failed");
    }
}

void CatalogConnection::createSchema() {
    // Takes the write lock at the start, so two processes creating the same catalog go one after
    // the other. It stands outside the try because a BEGIN that failed leaves nothing to roll
    // back.
    execute("BEGIN IMMEDIATE");
    try {
        execute(kSchema);
        // The key is unique, so OR IGNORE keeps the UUID an existing catalog already has.
        Statement uuid(*this, "INSERT OR IGNORE INTO meta (key, value) VALUES ('libraryUUID', ?)");
        uuid.bind(1, UUID::random().uppercaseString()).run();
        execute("COMMIT");
    } catch (...) {
        // Calls SQLite directly: execute could throw here and replace the error being passed on.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Statement::Statement(const CatalogConnection& connection, std::string_view sql)
    : db_(connection.handle()) {
    // Only the first statement in the text is prepared. On failure statement_ stays null, so
    // nothing is left to finalize.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) !=
        SQLITE_OK) {
        fail(db_, "catalog statement not prepared");
    }
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(statement_, index, value);
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary may be bound and be gone by the
// time step runs.
Statement& Statement::bind(int index, std::string_view value) {
    sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    return *this;
}

// A null data pointer, which an empty vector may have, binds NULL rather than a blob of no bytes.
Statement& Statement::bind(int index, const std::vector<std::uint8_t>& value) {
    sqlite3_bind_blob(statement_, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindNull(int index) {
    sqlite3_bind_null(statement_, index);
    return *this;
}

bool Statement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    fail(db_, "catalog step failed");
}

void Statement::run() {
    while (step()) {
    }
}

// SQLite's reset keeps the bound values; clearing them makes a parameter left unbound NULL instead
// of the previous round's value.
void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// NULL reads as 0 here and as 0.0 in real; the optional getters tell the two apart.
std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string Statement::text(int column) const {
    const unsigned char* value = sqlite3_column_text(statement_, column);
    if (value == nullptr) {
        return {};
    }
    // The length is asked for after the text, so it counts the UTF-8 bytes just fetched. Using it
    // keeps zero bytes inside the value.
    return std::string(reinterpret_cast<const char*>(value),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
    // The type is checked before the value is read, because SQLite leaves it undefined once a
    // getter has converted the column.
    if (isNull(column)) {
        return std::nullopt;
    }
    return text(column);
}

std::optional<std::int64_t> Statement::optionalInteger(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    return integer(column);
}

std::optional<double> Statement::optionalReal(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    return real(column);
}

std::vector<std::uint8_t> Statement::blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    // SQLite answers a null pointer for a blob of no bytes as well as for NULL, so both come back
    // empty.
    if (data == nullptr || size <= 0) {
        return {};
    }
    return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace orvell::photos::standin

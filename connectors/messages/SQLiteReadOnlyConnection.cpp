/*
 * Opens an SQLite file for reading, runs queries on it and turns SQLite's result codes into
 * SQLiteError. The constructor either leaves a handle that has already answered a query or closes
 * it and throws. Queries go through forEachRow, which prepares, binds, steps and finalizes one
 * statement per call and lends each row to the visitor. Error details live in the shared handle,
 * so they are copied out before another call on it can replace them.
 */
#include "connectors/messages/SQLiteReadOnlyConnection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kit/protocol/json/JsonText.hpp"

namespace orvell::messages {

namespace {

// The system error number to report for a failed open: SQLite's when it has one, else what the
// system says when the file is examined and opened for reading.
int probeErrno(int reported, const std::filesystem::path& file) {
    if (reported != 0) {
        return reported;
    }
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return errno;
    }
    // O_NONBLOCK keeps the open from hanging if the path names a pipe with no writer.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        return errno;
    }
    ::close(descriptor);
    // Zero means the system raised no objection, so SQLite's own code is all there is to report.
    return 0;
}

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

}  // namespace

std::optional<std::string> SQLiteRow::text(int index) const {
    // The type is asked before the value is read, because SQLite leaves it undefined once a read
    // has converted the column.
    if (sqlite3_column_type(statement_, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    const unsigned char* bytes = sqlite3_column_text(statement_, index);
    // A column that isn't NULL can still give a null pointer here when SQLite runs out of memory
    // during conversion.
    if (bytes == nullptr) {
        return std::nullopt;
    }
    return repairUtf8(reinterpret_cast<const char*>(bytes));
}

std::optional<std::int64_t> SQLiteRow::integer(int index) const {
    if (sqlite3_column_type(statement_, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    return sqlite3_column_int64(statement_, index);
}

std::optional<Bytes> SQLiteRow::data(int index) const {
    if (sqlite3_column_type(statement_, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
    if (bytes == nullptr) {
        return std::nullopt;
    }
    // The size is asked after the blob call, since that call may convert the value and change its
    // length.
    const int size = sqlite3_column_bytes(statement_, index);
    return Bytes(bytes, bytes + size);
}

bool SQLiteRow::isNull(int index) const {
    return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

SQLiteReadOnlyConnection::SQLiteReadOnlyConnection(const std::filesystem::path& file) {
    sqlite3* handle = nullptr;
    const int result =
        sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK) {
        // SQLite usually returns a handle even when the open fails. It holds the system error
        // number and must still be closed; it is null only when SQLite couldn't allocate it.
        const int reported = handle != nullptr ? sqlite3_system_errno(handle) : 0;
        const int systemErrno = probeErrno(reported, file);
        if (handle != nullptr) {
            sqlite3_close_v2(handle);
        }
        throw SQLiteError::cannotOpen(result, systemErrno);
    }
    handle_ = handle;
    // The destructor doesn't run for a constructor that throws, so the handler below has to close
    // the handle itself.
    try {
        sqlite3_busy_timeout(handle_, 2000);
        execute("PRAGMA query_only = ON");
        // Opening alone doesn't read the file's content, so this first query is what exposes a
        // file that isn't a database or can't be read.
        forEachRow("SELECT COUNT(*) FROM sqlite_master", {}, [](const SQLiteRow&) {});
    } catch (const SQLiteError&) {
        // Both error numbers are taken from the handle before it is closed, as closing may free
        // it.
        const int systemErrno = probeErrno(sqlite3_system_errno(handle_), file);
        const int extended = sqlite3_extended_errcode(handle_);
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        if (extended == SQLITE_NOTADB) {
            throw SQLiteError::notADatabase();
        }
        throw SQLiteError::cannotOpen(extended, systemErrno);
    }
}

SQLiteReadOnlyConnection::~SQLiteReadOnlyConnection() {
    if (handle_ != nullptr) {
        sqlite3_close_v2(handle_);
    }
}

void SQLiteReadOnlyConnection::failStatement(int code) {
    throw SQLiteError::statement(code, sqlite3_errmsg(handle_));
}

void SQLiteReadOnlyConnection::execute(const std::string& sql) {
    const int result = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        failStatement(result);
    }
}

void SQLiteReadOnlyConnection::rollbackQuietly() noexcept {
    // The result is ignored because SQLite may already have ended the transaction, in which case
    // ROLLBACK fails harmlessly.
    sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SQLiteReadOnlyConnection::commitOrRollback() {
    try {
        execute("COMMIT");
    } catch (...) {
        // A failed COMMIT, for example on a busy database, can leave the transaction open, and the
        // next BEGIN would then fail.
        rollbackQuietly();
        throw;
    }
}

void SQLiteReadOnlyConnection::forEachRow(const std::string& sql,
                                          const std::vector<SQLiteValue>& parameters,
                                          const std::function<void(const SQLiteRow&)>& visit) {
    sqlite3_stmt* prepared = nullptr;
    const int prepareResult = sqlite3_prepare_v2(handle_, sql.c_str(), -1, &prepared, nullptr);
    Statement statement(prepared);
    // Empty or comment-only SQL prepares without an error but yields no statement, so the pointer
    // is checked as well.
    if (prepareResult != SQLITE_OK || !statement) {
        failStatement(prepareResult);
    }
    int position = 1;
    for (const SQLiteValue& parameter : parameters) {
        int result = SQLITE_OK;
        if (const auto* number = std::get_if<std::int64_t>(&parameter.value)) {
            result = sqlite3_bind_int64(statement.get(), position, *number);
        } else if (const auto* text = std::get_if<std::string>(&parameter.value)) {
            // SQLITE_TRANSIENT makes SQLite copy the text, so the binding doesn't depend on the
            // parameter's lifetime.
            result = sqlite3_bind_text64(statement.get(), position, text->data(), text->size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            result = sqlite3_bind_null(statement.get(), position);
        }
        if (result != SQLITE_OK) {
            // The message is copied before the statement is finalized, since finalizing may change
            // what the handle reports.
            const std::string message = sqlite3_errmsg(handle_);
            statement.reset();
            throw SQLiteError::statement(result, message);
        }
        ++position;
    }
    // One row object serves the whole loop: it only points at the statement, so each step changes
    // what it reads.
    const SQLiteRow row(statement.get());
    while (true) {
        const int result = sqlite3_step(statement.get());
        if (result == SQLITE_ROW) {
            // If the visitor throws, the Statement owner finalizes on the way out, before
            // readTransaction rolls back.
            visit(row);
        } else if (result == SQLITE_DONE) {
            return;
        } else {
            const std::string message = sqlite3_errmsg(handle_);
            statement.reset();
            throw SQLiteError::statement(result, message);
        }
    }
}

std::set<std::string> SQLiteReadOnlyConnection::columns(const std::string& table) {
    std::set<std::string> names;
    forEachRow("SELECT name FROM pragma_table_info(?)", {SQLiteValue::text(table)},
               [&](const SQLiteRow& row) {
                   if (auto name = row.text(0)) {
                       names.insert(std::move(*name));
                   }
               });
    return names;
}

}  // namespace orvell::messages

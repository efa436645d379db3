/*
 * Wraps one SQLite connection and its prepared statements, turning SQLite error codes into
 * std::runtime_error. The one-shot run and query prepare a temporary Statement and use it once; a
 * caller with many rows keeps the Statement and runs it again. Each use goes through bind, which
 * first clears what the previous use left. A Statement borrows the connection's handle but owns
 * its compiled statement, so it must not be run after the writer is gone.
 */
#include "connectors/messages/standin/StandInDatabaseWriter.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace orvell::messages {

namespace {

// The message is the connection's latest error, so call this before another SQLite call on the
// same handle replaces it.
[[noreturn]] void fail(sqlite3* handle, int code) {
    throw std::runtime_error("SQLite " + std::to_string(code) + ": " +
                             (handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code)));
}

}  // namespace

void StandInDatabaseWriter::Statement::bind(const std::vector<StandInValue>& values) {
    // SQLite refuses to bind while a statement is partway through its rows, as it can be after a
    // run that threw.
    sqlite3_reset(statement_);
    // A reset keeps the old values. Clearing them makes each parameter without a new value NULL; a
    // value too many fails with a range error instead.
    sqlite3_clear_bindings(statement_);
    // SQLite numbers parameters from 1.
    int position = 1;
    for (const StandInValue& value : values) {
        int result = SQLITE_OK;
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            result = sqlite3_bind_int64(statement_, position, *number);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the values need not outlive this
            // call. The explicit size keeps zero bytes inside a text.
            result = sqlite3_bind_text64(statement_, position, text->data(), text->size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
            result = sqlite3_bind_blob64(statement_, position, bytes->data(), bytes->size(),
                                         SQLITE_TRANSIENT);
        } else {
            result = sqlite3_bind_null(statement_, position);
        }
        if (result != SQLITE_OK) {
            fail(handle_, result);
        }
        ++position;
    }
}

std::vector<std::vector<StandInValue>> StandInDatabaseWriter::Statement::rows(
    const std::vector<StandInValue>& values) {
    bind(values);
    std::vector<std::vector<StandInValue>> rows;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(statement_)) == SQLITE_ROW) {
        std::vector<StandInValue>& row = rows.emplace_back();
        const int count = sqlite3_column_count(statement_);
        for (int column = 0; column < count; ++column) {
            // The accessor follows the stored type, so SQLite converts nothing.
            switch (sqlite3_column_type(statement_, column)) {
                case SQLITE_INTEGER:
                    row.emplace_back(std::int64_t{sqlite3_column_int64(statement_, column)});
                    break;
                case SQLITE_TEXT: {
                    // The pointer is good only until the next step or reset, hence the copy. The
                    // size is asked for after the text, the order SQLite advises.
                    const auto* text = sqlite3_column_text(statement_, column);
                    row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                                 sqlite3_column_bytes(statement_, column)));
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* bytes =
                        static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
                    row.emplace_back(
                        Bytes(bytes, bytes + sqlite3_column_bytes(statement_, column)));
                    break;
                }
                // NULL lands here, and so does a REAL, for which StandInValue has no alternative.
                default:
                    row.emplace_back(std::monostate{});
                    break;
            }
        }
    }
    if (result != SQLITE_DONE) {
        fail(handle_, result);
    }
    // Ends the read, so a statement that is kept does not hold its lock on the database.
    sqlite3_reset(statement_);
    return rows;
}

StandInDatabaseWriter::Statement::Statement(Statement&& other) noexcept
    : handle_(other.handle_), statement_(other.statement_) {
    // Finalizing a null statement does nothing, so only the new owner finalizes it.
    other.statement_ = nullptr;
}

StandInDatabaseWriter::Statement::~Statement() {
    sqlite3_finalize(statement_);
}

std::int64_t StandInDatabaseWriter::Statement::run(const std::vector<StandInValue>& values) {
    bind(values);
    int result = SQLITE_ROW;
    while (result == SQLITE_ROW) {
        result = sqlite3_step(statement_);
    }
    if (result != SQLITE_DONE) {
        fail(handle_, result);
    }
    sqlite3_reset(statement_);
    // The value belongs to the connection: a statement that inserts nothing gives the ROWID of an
    // earlier insert, or 0 if there was none.
    return sqlite3_last_insert_rowid(handle_);
}

StandInDatabaseWriter::StandInDatabaseWriter(const std::filesystem::path& file) {
    const int result = sqlite3_open_v2(file.c_str(), &handle_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) {
        // A failed open usually still leaves a handle that carries the message. It is copied
        // before the close, and the close happens here because a constructor that throws gets no
        // destructor call.
        const std::string message = handle_ != nullptr ? sqlite3_errmsg(handle_) : "";
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        throw std::runtime_error("SQLite " + std::to_string(result) + ": " + message);
    }
    // Waits up to two seconds for another connection's lock before a call fails as busy.
    sqlite3_busy_timeout(handle_, 2000);
}

StandInDatabaseWriter::~StandInDatabaseWriter() {
    // This form of close is put off until the last statement is finalized, so a Statement
    // destroyed later still finalizes properly.
    sqlite3_close_v2(handle_);
}

void StandInDatabaseWriter::execute(const std::string& sql) {
    const int result = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        fail(handle_, result);
    }
}

StandInDatabaseWriter::Statement StandInDatabaseWriter::prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr);
    // Empty or comment-only SQL gives SQLITE_OK and no statement; it is refused as well.
    if (result != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        fail(handle_, result);
    }
    return Statement(handle_, statement);
}

std::int64_t StandInDatabaseWriter::run(const std::string& sql,
                                        const std::vector<StandInValue>& values) {
    return prepare(sql).run(values);
}

std::vector<std::vector<StandInValue>> StandInDatabaseWriter::query(
    const std::string& sql, const std::vector<StandInValue>& values) {
    return prepare(sql).rows(values);
}

}  // namespace orvell::messages

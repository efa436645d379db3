/*
 * Builds the connector's database errors through one factory per kind, which fills the fields that
 * kind doesn't use with 0 or an empty message. The constructor composes the what() text once, from
 * the same values it stores.
 */
#include "connectors/messages/SQLiteError.hpp"

#include <cerrno>
#include <utility>

namespace orvell::messages {

namespace {

std::string describe(SQLiteError::Kind kind, std::int32_t code, std::int32_t systemErrno,
                     const std::string& message) {
    switch (kind) {
        case SQLiteError::Kind::cannotOpen:
            return "Couldn't open the Messages database (SQLite " + std::to_string(code) +
                   ", errno " + std::to_string(systemErrno) + ").";
        case SQLiteError::Kind::statement:
            return "The Messages database refused a query (SQLite " + std::to_string(code) +
                   "): " + message;
        case SQLiteError::Kind::notADatabase:
            // This kind carries no code or message to show, so the fixed text after the switch
            // serves.
            break;
    }
    return "The Messages database isn't a database this connector can read.";
}

}  // namespace

// The base class is initialized first, so describe reads the message before the last initializer
// moves it away.
SQLiteError::SQLiteError(Kind kind, std::int32_t code, std::int32_t systemErrno,
                         std::string message)
    : std::runtime_error(describe(kind, code, systemErrno, message)),
      kind_(kind),
      code_(code),
      errno_(systemErrno),
      message_(std::move(message)) {}

SQLiteError SQLiteError::cannotOpen(std::int32_t code, std::int32_t systemErrno) {
    return SQLiteError(Kind::cannotOpen, code, systemErrno, {});
}

SQLiteError SQLiteError::statement(std::int32_t code, std::string message) {
    return SQLiteError(Kind::statement, code, 0, std::move(message));
}

SQLiteError SQLiteError::notADatabase() {
    return SQLiteError(Kind::notADatabase, 0, 0, {});
}

bool SQLiteError::isPermissionDenied() const {
    // The kind is checked first because a statement can also fail with code 23, and that isn't a
    // refused open.
    if (kind_ != Kind::cannotOpen) {
        return false;
    }
    constexpr std::int32_t sqlitePerm = 3;
    constexpr std::int32_t sqliteAuth = 23;
    return errno_ == EPERM || errno_ == EACCES || code_ == sqlitePerm || code_ == sqliteAuth;
}

}  // namespace orvell::messages

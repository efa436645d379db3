#pragma once

// The one error of the read-only SQLite layer. It keeps SQLite's own result code (and the system
// error number or SQLite's message) so that the text shown to the person and to AI apps names
// them; what() is that text.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvell::messages {

class SQLiteError : public std::runtime_error {
public:
    enum class Kind { cannotOpen, statement, notADatabase };

    // A failed open: SQLite's result code and the system error number.
    static SQLiteError cannotOpen(std::int32_t code, std::int32_t systemErrno);
    // A failed statement: SQLite's result code and message.
    static SQLiteError statement(std::int32_t code, std::string message);
    static SQLiteError notADatabase();

    Kind kind() const { return kind_; }
    std::int32_t code() const { return code_; }
    // The system error number of cannotOpen; 0 otherwise.
    std::int32_t systemErrno() const { return errno_; }
    // SQLite's message of statement; empty otherwise.
    const std::string& message() const { return message_; }

    // True for an open refused by the system (EPERM, EACCES) or by SQLite (SQLITE_PERM,
    // SQLITE_AUTH).
    bool isPermissionDenied() const;

    bool operator==(const SQLiteError& other) const {
        return kind_ == other.kind_ && code_ == other.code_ && errno_ == other.errno_ &&
               message_ == other.message_;
    }

private:
    SQLiteError(Kind kind, std::int32_t code, std::int32_t systemErrno, std::string message);

    Kind kind_;
    std::int32_t code_;
    std::int32_t errno_;
    std::string message_;
};

}  // namespace orvell::messages

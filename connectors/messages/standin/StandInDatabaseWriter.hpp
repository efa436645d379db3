#pragma once

// A read-write SQLite connection for building stand-in databases (the Messages app's own file,
// in tests and on machines without it). Values are always bound; statements can be prepared once
// and run many times for bulk writes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "platform/crypto/Bytes.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvell::messages {

// A value to write: NULL, an integer, a text or a blob.
using StandInValue = std::variant<std::monostate, std::int64_t, std::string, Bytes>;

class StandInDatabaseWriter {
public:
    // A statement prepared once; run() binds the values, steps it to its end and resets it.
    class Statement {
    public:
        Statement(Statement&& other) noexcept;
        Statement& operator=(Statement&&) = delete;
        Statement(const Statement&) = delete;
        ~Statement();
        // The ROWID of the last row inserted on the connection.
        std::int64_t run(const std::vector<StandInValue>& values);
        // Binds the values and gives every row the statement answers.
        std::vector<std::vector<StandInValue>> rows(const std::vector<StandInValue>& values);

    private:
        void bind(const std::vector<StandInValue>& values);
        friend class StandInDatabaseWriter;
        Statement(sqlite3* handle, sqlite3_stmt* statement)
            : handle_(handle), statement_(statement) {}
        sqlite3* handle_;
        sqlite3_stmt* statement_;
    };

    // Opens or creates the file. Throws std::runtime_error when SQLite refuses.
    explicit StandInDatabaseWriter(const std::filesystem::path& file);
    ~StandInDatabaseWriter();
    StandInDatabaseWriter(const StandInDatabaseWriter&) = delete;
    StandInDatabaseWriter& operator=(const StandInDatabaseWriter&) = delete;

    void execute(const std::string& sql);
    Statement prepare(const std::string& sql);
    // Prepares, runs once and gives the last inserted ROWID.
    std::int64_t run(const std::string& sql, const std::vector<StandInValue>& values);
    // Prepares, runs once and gives every row the statement answers.
    std::vector<std::vector<StandInValue>> query(const std::string& sql,
                                                 const std::vector<StandInValue>& values = {});

private:
    sqlite3* handle_ = nullptr;
};

}  // namespace orvell::messages

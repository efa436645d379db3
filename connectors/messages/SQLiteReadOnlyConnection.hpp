#pragma once

// A connection to an SQLite file that can only read: one generic query with bound parameters and
// a row reader, one deferred read transaction, and a probe of a table's columns. Every failure is
// an SQLiteError (or whatever a body or row reader throws). A connection belongs to one thread at
// a time and closes its handle when destroyed; it caches no statement.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "connectors/messages/SQLiteError.hpp"
#include "platform/crypto/Bytes.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvell::messages {

// A parameter to bind: an integer, a text or NULL.
struct SQLiteValue {
    std::variant<std::monostate, std::int64_t, std::string> value;

    static SQLiteValue integer(std::int64_t number) { return {number}; }
    static SQLiteValue text(std::string text) { return {std::move(text)}; }
    static SQLiteValue null() { return {}; }

    bool operator==(const SQLiteValue&) const = default;
};

// The current result row of a query, valid only inside the row reader it is handed to.
class SQLiteRow {
public:
    explicit SQLiteRow(sqlite3_stmt* statement) : statement_(statement) {}

    // None for NULL; otherwise the bytes up to the first zero byte as UTF-8, ill-formed sequences
    // replaced by U+FFFD.
    std::optional<std::string> text(int index) const;
    // None for NULL.
    std::optional<std::int64_t> integer(int index) const;
    // None for NULL and for a zero-length blob; otherwise a copy of the bytes.
    std::optional<Bytes> data(int index) const;
    bool isNull(int index) const;

private:
    sqlite3_stmt* statement_;
};

class SQLiteReadOnlyConnection {
public:
    // Opens the file read-only with a 2-second busy timeout and proves that it reads as a
    // database. Throws SQLiteError (cannotOpen or notADatabase).
    explicit SQLiteReadOnlyConnection(const std::filesystem::path& file);
    ~SQLiteReadOnlyConnection();
    SQLiteReadOnlyConnection(const SQLiteReadOnlyConnection&) = delete;
    SQLiteReadOnlyConnection& operator=(const SQLiteReadOnlyConnection&) = delete;

    // Runs SQL text without reading rows.
    void execute(const std::string& sql);

    // Runs `body` inside one deferred read transaction and gives its value. A body that throws
    // rolls back and its own exception reaches the caller; so does a failed commit.
    template <class Body>
    auto readTransaction(Body&& body) -> std::invoke_result_t<Body&> {
        using Result = std::invoke_result_t<Body&>;
        execute("BEGIN DEFERRED");
        if constexpr (std::is_void_v<Result>) {
            try {
                body();
            } catch (...) {
                rollbackQuietly();
                throw;
            }
            commitOrRollback();
        } else {
            std::optional<Result> value;
            try {
                value.emplace(body());
            } catch (...) {
                rollbackQuietly();
                throw;
            }
            commitOrRollback();
            return std::move(*value);
        }
    }

    // One value per result row, made by `reader`, in SQLite's order. Every parameter is bound in
    // order at positions 1, 2, 3, ...
    template <class Reader>
    auto rows(const std::string& sql, const std::vector<SQLiteValue>& parameters, Reader&& reader)
        -> std::vector<std::invoke_result_t<Reader&, const SQLiteRow&>> {
        std::vector<std::invoke_result_t<Reader&, const SQLiteRow&>> values;
        forEachRow(sql, parameters, [&](const SQLiteRow& row) { values.push_back(reader(row)); });
        return values;
    }

    // Steps every result row through `visit`.
    void forEachRow(const std::string& sql, const std::vector<SQLiteValue>& parameters,
                    const std::function<void(const SQLiteRow&)>& visit);

    // The column names of a table; empty when the table does not exist.
    std::set<std::string> columns(const std::string& table);

private:
    void rollbackQuietly() noexcept;
    void commitOrRollback();
    [[noreturn]] void failStatement(int code);

    sqlite3* handle_ = nullptr;
};

}  // namespace orvell::messages

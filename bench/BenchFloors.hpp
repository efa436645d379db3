#pragma once

// Pieces of the floors and measurements that several benchmarks share: replaying recorded SQL
// through the bare sqlite3 C API into plain rows, and the peak resident memory of a piece of work.

#include <malloc.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace orvell::bench {

using PlainValue = std::variant<std::monostate, std::int64_t, double, std::string>;
struct PlainRow {
    std::vector<PlainValue> values;
};

// Runs every statement on one fresh connection (opened with `flags`) and keeps every row.
inline std::vector<PlainRow> replay(const std::filesystem::path& file,
                                    const std::vector<std::string>& statements,
                                    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
    sqlite3_busy_timeout(handle, 2000);
    std::vector<PlainRow> rows;
    for (const std::string& sql : statements) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(handle);
            sqlite3_close_v2(handle);
            throw std::runtime_error(message);
        }
        const int columns = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            PlainRow row;
            row.values.reserve(static_cast<std::size_t>(columns));
            for (int column = 0; column < columns; ++column) {
                switch (sqlite3_column_type(statement, column)) {
                    case SQLITE_INTEGER:
                        row.values.emplace_back(sqlite3_column_int64(statement, column));
                        break;
                    case SQLITE_FLOAT:
                        row.values.emplace_back(sqlite3_column_double(statement, column));
                        break;
                    case SQLITE_TEXT:
                    case SQLITE_BLOB: {
                        const auto* data =
                            static_cast<const char*>(sqlite3_column_blob(statement, column));
                        row.values.emplace_back(
                            data == nullptr
                                ? std::string()
                                : std::string(data, static_cast<std::size_t>(
                                                        sqlite3_column_bytes(statement, column))));
                        break;
                    }
                    default:
                        row.values.emplace_back(std::monostate{});
                        break;
                }
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(handle);
    return rows;
}

// A value of /proc/self/status in KiB, or -1.
inline std::int64_t statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::atoll(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

// The peak resident memory during `work` above the resident memory before it (free memory given
// back to the system first, the peak reset through /proc/self/clear_refs), in MiB.
template <class Work>
double peakMiBOver(Work&& work) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = statusKiB("VmRSS");
    work();
    return static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
}

}  // namespace orvell::bench

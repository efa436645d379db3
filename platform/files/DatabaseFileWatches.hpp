#pragma once
// DatabaseFileWatches: the file event sources on an SQLite database, its write-ahead log
// ("-wal") and their folder. A source whose file is deleted, moved or replaced is dropped and
// opened again at the next `arm`, as is a path that could not be opened before (a log that does
// not exist yet). Used on one queue only.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/files/FileEventSource.hpp"
#include "platform/runtime/MainLoop.hpp"

namespace orvell {

class DatabaseFileWatches {
public:
    using Handler = std::function<void(const std::filesystem::path& watched, const FileEvent&)>;

    // `source` outlives the watches.
    DatabaseFileWatches(std::filesystem::path database, FileEventSource& source);

    // The folder, the database and its log, in that order.
    std::vector<std::filesystem::path> paths() const;
    // The paths that have a source now, in the order of `paths`.
    std::vector<std::filesystem::path> watchedPaths() const;

    // Opens a source on every path that has none; their events reach `handler` on `queue`, with
    // the path that was watched. The handler is copied into each new source.
    void arm(MainLoop& queue, const Handler& handler);
    // Drops the sources that `event`, heard on `watched`, shows to be stale: the watched file's
    // own deletion or move, and a database or log that its folder names as replaced (the file's
    // own source hears of that only once the old file is freed, which a reader holding it open
    // can put off for good).
    void forgetStale(const std::filesystem::path& watched, const FileEvent& event);
    void clear() { sources_.clear(); }

private:
    const std::filesystem::path database_;
    FileEventSource& source_;
    std::map<std::filesystem::path, std::unique_ptr<FileWatch>> sources_;
};

}  // namespace orvell

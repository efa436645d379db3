/*
 * Holds one live watch per path in `sources_`, for a database, its log and their folder. `arm`
 * fills the gaps in that map and `forgetStale` makes them, so calling `forgetStale` on an event
 * and then `arm` moves the watching on to a file that took another's place.
 */
#include "platform/files/DatabaseFileWatches.hpp"

namespace orvell {

DatabaseFileWatches::DatabaseFileWatches(std::filesystem::path database, FileEventSource& source)
    : database_(std::move(database)), source_(source) {}

std::vector<std::filesystem::path> DatabaseFileWatches::paths() const {
    std::filesystem::path wal = database_;
    wal += "-wal";
    return {database_.parent_path(), database_, wal};
}

std::vector<std::filesystem::path> DatabaseFileWatches::watchedPaths() const {
    std::vector<std::filesystem::path> watched;
    for (const auto& path : paths()) {
        if (sources_.contains(path)) {
            watched.push_back(path);
        }
    }
    return watched;
}

void DatabaseFileWatches::arm(MainLoop& queue, const Handler& handler) {
    for (const auto& path : paths()) {
        if (sources_.contains(path)) {
            continue;
        }
        auto watch = source_.watch(
            path, queue, [handler, path](const FileEvent& event) { handler(path, event); });
        // A null watch leaves no entry, so the next `arm` tries this path again.
        if (watch) {
            sources_.emplace(path, std::move(watch));
        }
    }
}

void DatabaseFileWatches::forgetStale(const std::filesystem::path& watched,
                                      const FileEvent& event) {
    if (event.flags.has(FileEventFlags::deleted) || event.flags.has(FileEventFlags::renamed)) {
        sources_.erase(watched);
    }
    if (!event.entry.empty() && watched == database_.parent_path()) {
        // With database "/d/a.db", the folder's entry "a.db-wal" gives "/d/a.db-wal" and drops the
        // log's source; entry "b.db" matches neither file and drops nothing.
        const std::filesystem::path named = watched / event.entry;
        const auto all = paths();
        if (named == all[1] || named == all[2]) {
            sources_.erase(named);
        }
    }
}

}  // namespace orvell

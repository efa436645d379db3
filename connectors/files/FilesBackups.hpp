#pragma once

// FilesBackups: the previous versions of files that the change tools change, one folder per day
// ("yyyy-MM-dd") under `directory`, each copy named "HH.mm.ss-<6 hex digits> <file name>" in the
// time zone given (the process's own by default). After each copy it prunes: day folders from
// before the day 30 days back go, then the oldest days while everything kept is over 1 GiB (the
// newest day always stays). Entries whose names begin with "." are never touched or counted.
// Nothing here follows a link.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/time/TimeZone.hpp"

namespace orvell::files {

class FilesBackups {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    FilesBackups(std::filesystem::path directory, Clock now, TimeZone zone = TimeZone::local());

    // applicationSupportFolder() / "Orvell Files" / "Previous Versions".
    static std::filesystem::path defaultDirectory();

    const std::filesystem::path& directory() const { return directory_; }

    // Copies the regular file open as `file` (readable) under its `name` into today's folder and
    // answers the copy's location; the copy gets the file's mode and times. Throws
    // std::system_error when the day folder can't be made or the copy can't be written (a
    // partial copy is removed) and when `file` is not a regular file. Prunes after a copy.
    std::filesystem::path keep(int file, const std::string& name);

    // Makes `directory` (and missing parents, mode 0700) when missing; answers whether it is a
    // folder this process can write in.
    bool prepareDirectory() const;

    // Removes old and surplus day folders as above; never fails.
    void prune();

    // The day folder's name and the copy's time text for an instant, in the zone.
    std::string dayText(std::chrono::system_clock::time_point when) const;
    std::string timeText(std::chrono::system_clock::time_point when) const;

private:
    std::filesystem::path directory_;
    Clock now_;
    TimeZone zone_;
};

}  // namespace orvell::files

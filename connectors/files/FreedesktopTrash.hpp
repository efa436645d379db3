#pragma once

// FreedesktopTrash: moving an item to the Trash the freedesktop.org way, by fds only. The home
// Trash ($XDG_DATA_HOME/Trash) when the item is on its file system, else the Trash of the item's
// volume: "<top>/.Trash/<uid>" when "<top>/.Trash" is a real sticky folder (not a link), else
// "<top>/.Trash-<uid>". The ".trashinfo" file is made first, exclusively ("name", then "name.2",
// "name.3" …), then the entry itself (a link stays a link) is renamed into "files" without
// replacing anything; when the rename fails the info file goes again. It never copies and never
// deletes: an item that can't be renamed into a Trash stays where it was.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/time/TimeZone.hpp"

namespace orvell::files {

class FreedesktopTrash {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `homeTrash` empty: defaultHomeTrash(); `now` none: the system clock.
    explicit FreedesktopTrash(std::filesystem::path homeTrash = {}, uid_t uid = ::getuid(),
                              Clock now = {}, TimeZone zone = TimeZone::local());

    // applicationSupportFolder() / "Trash".
    static std::filesystem::path defaultHomeTrash();

    // Moves the entry `name` of the folder open as `folder` (any fd naming the folder, O_PATH
    // too), found at `original`, to a Trash; answers where it went. Throws std::system_error.
    std::filesystem::path trash(int folder, const std::string& name,
                                const std::filesystem::path& original) const;

    // `path` as the info file's Path line writes it: bytes outside A-Z a-z 0-9 "-._~/" as %XX.
    static std::string escapedPath(const std::string& path);

private:
    std::filesystem::path homeTrash_;
    uid_t uid_;
    Clock now_;
    TimeZone zone_;
};

}  // namespace orvell::files

/*
 * Finds the user's folders from environment variables, with fixed places below the home folder as
 * fallback. The data and config lookups turn to homeFolder only when their own variable gives
 * nothing, so its exception reaches their callers in that case alone. The runtime folder has no
 * fallback. Nothing is created here, and only the runtime folder is checked on disk.
 */
#include "platform/files/ApplicationSupport.hpp"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/logging/Logger.hpp"

namespace orvell {

namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::filesystem::path homeFolder() {
    if (auto home = absoluteVariable("HOME")) {
        return *home;
    }
    // sysconf answers -1 when there is no fixed limit; 16384 bytes are used then. The strings of
    // `entry` lie in this buffer, so the folder is copied into a path before it goes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    throw std::runtime_error("This account has no home folder");
}

std::filesystem::path applicationSupportFolder() {
    if (auto folder = absoluteVariable("XDG_DATA_HOME")) {
        return *folder;
    }
    return homeFolder() / ".local" / "share";
}

std::filesystem::path userConfigFolder() {
    if (auto folder = absoluteVariable("XDG_CONFIG_HOME")) {
        return *folder;
    }
    return homeFolder() / ".config";
}

std::optional<std::filesystem::path> userRuntimeFolder() {
    std::optional<std::filesystem::path> folder = absoluteVariable("XDG_RUNTIME_DIR");
    if (!folder) {
        return std::nullopt;
    }
    struct stat info {};
    // lstat does not follow a link, so a link to a proper folder is refused. The mask 07777
    // includes the sticky and set-id bits: mode 01700 fails as well.
    if (::lstat(folder->c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700) {
        return folder;
    }
    // Said once for each value, not at every look.
    static std::mutex mutex;
    static std::set<std::string> refused;
    std::lock_guard lock(mutex);
    // insert reports true only for a value not yet in the set; the lock keeps concurrent callers
    // from changing it together.
    if (refused.insert(folder->native()).second) {
        static const Logger log(program_invocation_short_name, "files");
        log.notice(
            "XDG_RUNTIME_DIR (%{public}s) is not a folder of ours with mode 0700; it is "
            "not used",
            folder->native());
    }
    return std::nullopt;
}

}  // namespace orvell

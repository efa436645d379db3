/*
 * Decides where service sockets live and makes sure that place belongs to our user alone.
 * standard() picks the folder, prepare() makes it and then runs check() on it, and socketPath()
 * builds a socket's address without touching the disk. Failures of the system surface as
 * std::system_error, a bad name or length as std::invalid_argument.
 */
#include "platform/ipc/IPCSocketFolder.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "platform/files/ApplicationSupport.hpp"

namespace orvell {

namespace {

// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
std::filesystem::path userStateFolder() {
    const char* value = std::getenv("XDG_STATE_HOME");
    // An empty or relative value is ignored: a relative one would name a different folder for each
    // working directory.
    if (value && *value != '\0' && std::filesystem::path(value).is_absolute()) {
        return value;
    }
    return homeFolder() / ".local" / "state";
}

// Makes `folder` and any missing parents, each closed to everyone but us; true when it exists.
bool makeFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
        return true;
    }
    const std::filesystem::path parent = folder.parent_path();
    // Only a missing parent can be cured by recursing. The recursion ends at the root, whose
    // parent is itself, or at a relative path's first part, whose parent is empty.
    if (errno != ENOENT || parent.empty() || parent == folder || !makeFolder(parent)) {
        return false;
    }
    // Another process may have made the folder since the first try, so EEXIST counts as success
    // again.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::filesystem::path IPCSocketFolder::standard() {
    if (std::optional<std::filesystem::path> runtime = userRuntimeFolder()) {
        return *runtime / "orvell";
    }
    return userStateFolder() / "orvell" / "sockets";
}

void IPCSocketFolder::prepare(const std::filesystem::path& folder) {
    if (!makeFolder(folder)) {
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't make the socket folder " + folder.string());
    }
    check(folder);
}

void IPCSocketFolder::check(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat doesn't follow a link, so a link to a folder fails the S_ISDIR test below.
    if (::lstat(folder.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't read the socket folder " + folder.string());
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throw std::system_error(
            std::make_error_code(std::errc::permission_denied),
            "The socket folder " + folder.string() + " is not a folder of ours");
    }
    // A folder of mode 0750 is set to 0700 here; one already at 0700 is left alone.
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't close the socket folder " + folder.string());
    }
}

std::filesystem::path IPCSocketFolder::socketPath(const std::filesystem::path& folder,
                                                  std::string_view serviceName) {
    if (!CodeSigningRequirement::isPlainIdentifier(serviceName)) {
        throw std::invalid_argument("A service name is made of letters, digits, dots and hyphens");
    }
    std::filesystem::path path = folder / (std::string(serviceName) + ".sock");
    // The address needs room for a terminating null: with Linux's 108-byte sun_path, 107 bytes
    // pass and 108 are refused.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        throw std::invalid_argument("The socket folder " + folder.string() +
                                    " is too long a path for the socket of " +
                                    std::string(serviceName));
    }
    return path;
}

}  // namespace orvell

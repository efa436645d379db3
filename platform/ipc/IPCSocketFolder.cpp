#include "platform/ipc/IPCSocketFolder.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "platform/files/ApplicationSupport.hpp"

namespace orvell {

std::filesystem::path IPCSocketFolder::standard() {
    if (std::optional<std::filesystem::path> runtime = userRuntimeFolder()) {
        return *runtime / "orvell";
    }
    return std::filesystem::path("/tmp") / ("orvell-" + std::to_string(::geteuid()));
}

void IPCSocketFolder::prepare(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't make the socket folder " + folder.string());
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't read the socket folder " + folder.string());
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throw std::system_error(
            std::make_error_code(std::errc::permission_denied),
            "The socket folder " + folder.string() + " is not a folder of ours");
    }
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
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        throw std::invalid_argument("The socket path is too long for a socket address");
    }
    return path;
}

}  // namespace orvell

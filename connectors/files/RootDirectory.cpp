#include "connectors/files/RootDirectory.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace orvell::files {

namespace {

int openat2(int dir, const char* path, int flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve;
    while (true) {
        const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0 || errno != EINTR) {
            return static_cast<int>(fd);
        }
    }
}

// Where an open fd is, as the kernel names it; empty when it cannot say.
std::string pathOf(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n <= 0 || buffer[0] != '/') {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<RootDirectory> RootDirectory::open(const std::filesystem::path& url) {
    const int fd = ::open(url.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return RootDirectory(UniqueFd(fd));
}

RootDirectory::Opened RootDirectory::openBeneath(const std::string& relative, int flags) const {
    constexpr std::uint64_t beneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd = openat2(fd_.get(), relative.c_str(), flags, beneath);
    if (fd >= 0) {
        return {UniqueFd(fd), 0};
    }
    if (errno != EXDEV) {
        return {UniqueFd(), errno};
    }
    // Out of the folder on the way; it may still end inside (an absolute link to a place inside,
    // a link out and back in). Find where it ends without the beneath rule...
    UniqueFd anywhere(openat2(fd_.get(), relative.c_str(), O_PATH, RESOLVE_NO_MAGICLINKS));
    if (!anywhere) {
        return {UniqueFd(), errno == ENOSYS ? ENOSYS : EXDEV};
    }
    const std::string root = pathOf(fd_.get());
    const std::string target = pathOf(anywhere.get());
    if (root.empty() || target.empty()) {
        return {UniqueFd(), EXDEV};
    }
    std::string inside;
    if (target == root) {
        inside = ".";
    } else {
        const std::string prefix = root == "/" ? root : root + "/";
        if (target.compare(0, prefix.size(), prefix) != 0 || target.size() == prefix.size()) {
            return {UniqueFd(), EXDEV};
        }
        inside = target.substr(prefix.size());
    }
    // ...and open that resolved form beneath the folder with no links at all: a link put on the
    // way since then fails instead of being followed.
    const int again = openat2(fd_.get(), inside.c_str(), flags, beneath | RESOLVE_NO_SYMLINKS);
    if (again < 0) {
        return {UniqueFd(), errno == ENOENT ? ENOENT : EXDEV};
    }
    return {UniqueFd(again), 0};
}

bool RootDirectory::endsInside(int folder, const std::string& name) const {
    UniqueFd target(openat2(folder, name.c_str(), O_PATH, RESOLVE_NO_MAGICLINKS));
    if (!target) {
        return false;
    }
    const std::string root = pathOf(fd_.get());
    const std::string path = pathOf(target.get());
    if (root.empty() || path.empty()) {
        return false;
    }
    return path == root || path.compare(0, root.size() + 1, root == "/" ? root : root + "/") == 0;
}

}  // namespace orvell::files

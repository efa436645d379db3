/*
 * Opens a store's folder once, checks its owner and mode on the open descriptor, and then reaches
 * files relative to that descriptor rather than by path. open() has to come first, since the
 * constructor is private and the other operations use fd_, which one object at a time owns and
 * closes. Trouble is told in different ways: open and rename throw, read answers a status, and
 * openLockFile returns -1.
 */
#include "platform/files/StoreFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/files/AtomicFileWriter.hpp"

namespace orvell {

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

StoreFolder StoreFolder::open(const std::filesystem::path& folder, mode_t mode,
                              IfMissing ifMissing) {
    if (ifMissing == IfMissing::create) {
        const std::filesystem::path parent = folder.parent_path();
        if (!parent.empty()) {
            createFolders(parent, mode);
        }
        // An existing folder, or a link, makes mkdir fail; that result is ignored because the open
        // below decides. The chmod is needed since the umask can take bits from mkdir's mode.
        if (::mkdir(folder.c_str(), mode) == 0) {
            ::chmod(folder.c_str(), mode);  // narrowed again below when this fails
        }
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail(errno, "Couldn't open the folder", folder);
    }
    // Takes over fd before the checks, so that a throw below still closes it.
    StoreFolder opened(folder, fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        fail(errno, "Couldn't look at the folder", folder);
    }
    if (info.st_uid != ::geteuid()) {
        fail(EPERM, "Another user owns the folder", folder);
    }
    // The comparison is exact: with mode 0700, both 0755 and 0500 are set to 0700.
    if ((info.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        fail(errno, "Couldn't set the mode of", folder);
    }
    return opened;
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
StoreFolder::StoreFolder(StoreFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

StoreFolder& StoreFolder::operator=(StoreFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StoreFolder::~StoreFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

StoreFileRead StoreFolder::read(const std::string& name, std::optional<mode_t> narrowTo) const {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores it.
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A link gives ELOOP, hence unreadable, not missing.
        return {errno == ENOENT ? StoreFileStatus::missing : StoreFileStatus::unreadable, {}};
    }
    StoreFileRead result{StoreFileStatus::unreadable, {}};
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const mode_t mode = info.st_mode & 07777;
        // With 0600, a file of 0644 has the extra bits 0044 and becomes 0600; one of 0400 has none
        // and stays.
        if (narrowTo && (mode & ~*narrowTo) != 0) {
            ::fchmod(fd, mode & *narrowTo);
        }
        std::string contents;
        contents.reserve(static_cast<std::size_t>(info.st_size));
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                contents.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0) {
                // Set at end of file alone, so an error midway leaves unreadable and no partial
                // contents.
                result = {StoreFileStatus::read, std::move(contents)};
                break;
            } else if (errno != EINTR) {
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

void StoreFolder::write(const std::string& name, std::string_view contents, mode_t mode) const {
    AtomicFileWriter::writeFile(fd_, name, contents, {.fileMode = mode});
}

void StoreFolder::rename(const std::string& from, const std::string& to) const {
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
        fail(errno, "Couldn't rename", path_ / from);
    }
}

int StoreFolder::openLockFile(const std::string& name) const {
    const int fd =
        ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace orvell

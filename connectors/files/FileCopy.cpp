/*
 * Copies one open file to another, removes folder trees and makes names for temporary files,
 * working on descriptors and on names relative to an open folder. copyFile lets the kernel copy as
 * much as it can and hands the rest to plain reads and writes from the offset reached. Errors in
 * copying are thrown as std::system_error, while removeTree reports by its answer.
 */
#include "connectors/files/FileCopy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/crypto/SecureRandom.hpp"

namespace orvell::files {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as a failure, so the loop can't spin without progress.
        if (n <= 0) {
            fail("write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void readAndWrite(int from, off_t offset, int to) {
    std::vector<char> buffer(256 * 1024);
    while (true) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("read");
        }
        if (n == 0) {
            return;
        }
        writeAll(to, buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
}

}  // namespace

void copyFile(int from, int to) {
    struct stat facts {};
    if (::fstat(from, &facts) != 0) {
        fail("fstat");
    }
    if (!S_ISREG(facts.st_mode)) {
        errno = EINVAL;
        fail("not a regular file");
    }
    loff_t in = 0;
    while (true) {
        const ssize_t n = ::copy_file_range(from, &in, to, nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EBADF)) {
            // `in` has moved past what was already copied, and the null offset made `to` move its
            // own position along, so both carry on from the same byte instead of starting over.
            readAndWrite(from, static_cast<off_t>(in), to);
            break;
        }
        if (n < 0) {
            fail("copy_file_range");
        }
        if (n == 0) {
            break;
        }
    }
    // The attributes come after the data, because a later write would set a new modification time.
    const std::array<timespec, 2> times{facts.st_atim, facts.st_mtim};
    if (::fchmod(to, facts.st_mode & 07777) != 0 || ::futimens(to, times.data()) != 0 ||
        ::fsync(to) != 0) {
        fail("copy attributes");
    }
}

bool removeTree(int folder, const std::string& name) {
    struct stat facts {};
    if (::fstatat(folder, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(facts.st_mode)) {
        return ::unlinkat(folder, name.c_str(), 0) == 0;
    }
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ::close(fd);
        return false;
    }
    // Names are collected first, so this code doesn't remove entries from a folder that readdir is
    // still walking.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") {
            names.push_back(child);
        }
    }
    // A child that stays makes the removal of the folder itself fail below, so its own answer
    // needn't be looked at.
    for (const std::string& child : names) {
        removeTree(::dirfd(stream), child);
    }
    ::closedir(stream);
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
}

std::string temporaryName(const std::string& name) {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<std::uint8_t, 6> bytes{};
    fillRandom(bytes);
    // At most 1 + 200 + 1 + 12 = 214 bytes, which stays under the usual limit of 255 however long
    // `name` is.
    std::string out = "." + name.substr(0, 200) + ".";
    for (std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

}  // namespace orvell::files

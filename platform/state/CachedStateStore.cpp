#include "platform/state/CachedStateStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "platform/files/AtomicFileWriter.hpp"

namespace orvell {

namespace {

// A state file is a few kilobytes; anything near this is not one of ours.
constexpr off_t kMaximumStateBytes = 64 * 1024 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> readStateFile(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    // The folder itself is not followed if it is a link; earlier parts of the path may be (the
    // data folder is often a link to another disk).
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        return std::nullopt;
    }
    struct stat folderFacts {};
    if (::fstat(dir.get(), &folderFacts) != 0 || folderFacts.st_uid != ::geteuid() ||
        (folderFacts.st_mode & S_IWOTH) != 0) {
        return std::nullopt;
    }
    FileDescriptor fd(::openat(dir.get(), file.filename().c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
        facts.st_size > kMaximumStateBytes) {
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaximumStateBytes)) {
            return std::nullopt;  // it grew while we read
        }
    }
    return text;
}

bool writeStateFile(const std::filesystem::path& file, const std::string& text) {
    try {
        AtomicFileWriter::writeFile(file, text, {.fileMode = 0600, .folderMode = 0700});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace orvell

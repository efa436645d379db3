#include "app/model/SentMessageLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "kit/protocol/json/JsonRecord.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/AtomicFileWriter.hpp"

namespace orvell::app {

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Closes a descriptor when the scope ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens the folder, making it private to its owner when it is not yet.
int openPrivateFolder(const std::filesystem::path& folder) {
    createFolders(folder, 0700);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail(errno, "Couldn't open the folder", folder);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
        const int error = errno;
        ::close(fd);
        fail(error, "Couldn't make the folder private:", folder);
    }
    return fd;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The whole file, or none when it cannot be read (a folder included).
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const Descriptor file(fd);
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (count == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

SentMessageLog::SentMessageLog() : url(applicationSupportFolder() / kFolderName / kFileName) {}

void SentMessageLog::append(const SentMessageRecord& record) const {
    // Encoded first, so a record without a JSON form changes nothing on disk.
    const std::string line = encodeJson(record, JsonStyle{.escapeSlashes = false}) + "\n";

    std::filesystem::path folder = url.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const std::string name = url.filename().string();
    const Descriptor folderFd(openPrivateFolder(folder));

    bool created = true;
    int fd = ::openat(folderFd.get(), name.c_str(),
                      O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::openat(folderFd.get(), name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) {
        fail(errno, "Couldn't open", url);
    }
    const Descriptor file(fd);

    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        fail(errno, "Couldn't read the size of", url);
    }
    if (!S_ISREG(info.st_mode)) {
        fail(EINVAL, "Not a plain file:", url);
    }
    // 0600 exactly: the umask may have narrowed it further.
    if (created && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::unlinkat(folderFd.get(), name.c_str(), 0);
        fail(error, "Couldn't set the mode of", url);
    }

    // A last line cut short by damage from outside keeps its own line; the new record gets its own.
    std::string bytes;
    if (info.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
            bytes = "\n";
        }
    }
    bytes += line;

    if (!writeAll(fd, bytes) || ::fdatasync(fd) != 0) {
        const int error = errno;
        // Nothing half-written stays behind: the file goes back to what it held.
        if (created) {
            ::unlinkat(folderFd.get(), name.c_str(), 0);
        } else if (::ftruncate(fd, info.st_size) == 0) {
            ::fdatasync(fd);
        }
        fail(error, "Couldn't write", url);
    }
    if (created) {
        ::fsync(folderFd.get());  // the new name survives a crash too; best effort
    }
}

std::vector<SentMessageRecord> SentMessageLog::load() const {
    std::vector<SentMessageRecord> records;
    const std::optional<std::string> content = readWholeFile(url);
    if (!content) {
        return records;
    }
    const std::string& text = *content;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) {
            continue;
        }
        try {
            records.push_back(decodeJson<SentMessageRecord>(line));
        } catch (const std::exception&) {
            // A blank, cut or foreign line: skipped.
        }
    }
    std::reverse(records.begin(), records.end());
    return records;
}

}  // namespace orvell::app

#include "connectors/messages/ConnectorStateStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "kit/protocol/json/JsonErrors.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/AtomicFileWriter.hpp"

namespace orvell::messages {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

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

// The file's bytes, or none unless it is a regular file in a folder of ours, reached without
// following a link at either step (a FIFO or a planted link reads as unreadable, never hangs).
std::optional<std::string> readStateFile(const std::filesystem::path& url) {
    const std::filesystem::path folderPath =
        url.has_parent_path() ? url.parent_path() : std::filesystem::path(".");
    const FileDescriptor folder(
        ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    const FileDescriptor file(::openat(folder.get(), url.filename().c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

ConnectorState load(const std::filesystem::path& url) {
    if (const auto bytes = readStateFile(url)) {
        try {
            return decodeJson<ConnectorState>(*bytes);
        } catch (const JsonReadError&) {
        }
    }
    return ConnectorState::fresh();
}

}  // namespace

std::filesystem::path ConnectorStateStore::defaultURL() {
    return applicationSupportFolder() / "Orvell Messages" / "connector-state.json";
}

ConnectorStateStore::ConnectorStateStore(std::filesystem::path url)
    : url_(std::move(url)), cached_(load(url_)) {}

ConnectorState ConnectorStateStore::state() const {
    std::lock_guard lock(mutex_);
    return cached_;
}

void ConnectorStateStore::save() {
    std::string text;
    try {
        text = encodeJson(cached_);
    } catch (const JsonWriteError&) {
        return;
    }
    try {
        // Makes missing folders 0700, writes beside the file, gives it 0600, then renames it over
        // the old one.
        AtomicFileWriter::writeFile(url_, text, {.fileMode = kFileMode, .folderMode = kFolderMode});
    } catch (const std::exception&) {
        // Kept in memory; the next save tries again.
    }
}

}  // namespace orvell::messages

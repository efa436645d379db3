/*
 * Turns a path string stored in the database into an open descriptor, or into nothing. `open`
 * expands the string, reduces it to a path relative to the Attachments folder, and then has the
 * kernel resolve that relative path from a descriptor of the folder. The path comparison alone
 * can't settle the matter, since a symlink may sit anywhere below the folder; the kernel's check
 * during the open does. Ownership of the descriptor passes from a local guard to the returned
 * AttachmentFile only after the last check.
 */
#include "connectors/messages/AttachmentFiles.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace orvell::messages {

namespace {

// The path relative to `base` when it lies strictly inside it, with no ".." left.
std::optional<std::filesystem::path> lexicallyInside(const std::filesystem::path& path,
                                                     const std::filesystem::path& base) {
    // With base /h/Attachments, /h/Attachments/a/x.jpg gives a/x.jpg, /h/Attachments/../chat.db
    // gives ../chat.db, and the folder itself gives ".". Only the first is accepted.
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(base);
    if (relative.empty() || relative == "." || relative.is_absolute()) {
        return std::nullopt;
    }
    for (const auto& part : relative) {
        if (part == "..") {
            return std::nullopt;
        }
    }
    return relative;
}

int openBeneath(int folder, const std::filesystem::path& relative) {
#ifdef SYS_openat2
    open_how how{};
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO; the
    // file type can only be checked once it is open.
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // RESOLVE_BENEATH makes the open fail if any step, a symlink or ".." included, would leave
    // `folder`. Symlinks that stay below it are still followed.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how));
#else
    (void)folder;
    (void)relative;
    // Where the system call isn't known at build time, every open fails; there is no fallback to a
    // plain open, which would lose the containment check.
    errno = ENOSYS;
    return -1;
#endif
}

// Closes the descriptor on every early return of `open`; `release` leaves -1 behind, so the
// destructor then does nothing.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }
    int release() { return std::exchange(descriptor_, -1); }

private:
    int descriptor_;
};

}  // namespace

AttachmentFile::~AttachmentFile() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

AttachmentFile& AttachmentFile::operator=(AttachmentFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

AttachmentFiles::AttachmentFiles(const std::filesystem::path& databaseFile,
                                 std::filesystem::path home)
    : folder_((databaseFile.parent_path() / "Attachments").lexically_normal()),
      home_(std::move(home)) {}

std::optional<std::filesystem::path> AttachmentFiles::expanded(const std::string& stored) const {
    if (stored.starts_with("~/")) {
        if (home_.empty()) {
            return std::nullopt;
        }
        return home_ / stored.substr(2);
    }
    if (stored.starts_with("~")) {
        return std::nullopt;
    }
    std::filesystem::path path(stored);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> AttachmentFiles::relativeInside(
    const std::filesystem::path& path) const {
    if (auto relative = lexicallyInside(path, folder_)) {
        return relative;
    }
    // The same folder reached another way (a symlinked home, say): compare where both lead.
    std::error_code error;
    const std::filesystem::path realFolder = std::filesystem::canonical(folder_, error);
    if (error) {
        return std::nullopt;
    }
    const std::filesystem::path normal = path.lexically_normal();
    // Only the parent is resolved, and it must exist. The last name stays as written, so a symlink
    // there is left for `openBeneath` to judge. A path ending in a slash has no file name and is
    // refused.
    const std::filesystem::path realParent =
        std::filesystem::canonical(normal.parent_path(), error);
    if (error || !normal.has_filename()) {
        return std::nullopt;
    }
    return lexicallyInside(realParent / normal.filename(), realFolder);
}

std::optional<AttachmentFile> AttachmentFiles::open(const std::string& stored) const {
    // `c_str()` ends at the first NUL for the system call, so a longer string would be checked as
    // one path and opened as another.
    if (stored.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const auto path = expanded(stored);
    if (!path) {
        return std::nullopt;
    }
    const auto relative = relativeInside(*path);
    if (!relative) {
        return std::nullopt;
    }
    Descriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return std::nullopt;
    }
    Descriptor file(openBeneath(folder.get(), *relative));
    if (file.get() < 0) {
        return std::nullopt;
    }
    struct stat status {};
    // Asking the open descriptor rather than the path ensures that the answer concerns the very
    // file that will be read.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    // The non-blocking flag was needed only for the open; it is cleared so that callers get a
    // descriptor with ordinary blocking reads.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    return AttachmentFile(file.release());
}

}  // namespace orvell::messages

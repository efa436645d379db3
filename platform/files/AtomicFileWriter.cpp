/*
 * Replaces a file as a whole: the new contents go to a temporary file in the same folder, and
 * commit renames it over the final name, so a reader finds the old contents or the new. A
 * constructor opens the folder and the temporary file, write appends, and commit ends the work.
 * temporaryName_ is empty while there is no name to unlink; fd_ is -1 once the writer has finished
 * or failed, and write and commit then throw. A lock on the temporary file tells
 * sweepStaleTemporaryFiles that its writer is alive.
 */
#include "platform/files/AtomicFileWriter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/crypto/SecureRandom.hpp"

namespace orvell {

namespace {

// Has to be even, because temporaryNameFor asks for half as many random bytes: 6 for 12 digits.
constexpr std::size_t kRandomHexDigits = 12;

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// ".<name>.<12 hex digits>.tmp": the temporary names writers of `name` use.
std::string temporaryNameFor(std::string_view name) {
    return "." + std::string(name) + "." + hexLowercase(randomBytes(kRandomHexDigits / 2)) + ".tmp";
}

bool isTemporaryNameFor(std::string_view candidate, std::string_view name) {
    const std::string prefix = "." + std::string(name) + ".";
    constexpr std::string_view suffix = ".tmp";
    // The exact length keeps similar names apart: a temporary name for "a" has 3 + 12 + 4 = 19
    // characters, one for "a.b" has 21, so sweeping for "a" leaves the other alone.
    if (candidate.size() != prefix.size() + kRandomHexDigits + suffix.size() ||
        !candidate.starts_with(prefix) || !candidate.ends_with(suffix)) {
        return false;
    }
    for (const char c : candidate.substr(prefix.size(), kRandomHexDigits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Linking a file of no name needs its /proc/self/fd entry (or privileges we do not assume).
bool canLinkUnnamedFiles() {
    // Asked once per process; the static keeps the answer.
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

void syncFolder(int folder, const std::filesystem::path& path) {
    if (::fsync(folder) != 0 && errno != EINVAL) {  // some file systems cannot sync folders
        fail(errno, "Couldn't flush the folder of", path);
    }
}

}  // namespace

void createFolders(const std::filesystem::path& folder, std::optional<mode_t> mode) {
    std::filesystem::path current;
    // Normalizing first means that "a/../b" creates only "b". For an absolute path the first part
    // is "/", which exists and is passed over below.
    for (const std::filesystem::path& part : folder.lexically_normal()) {
        if (part.empty()) {
            continue;  // the empty name after a trailing separator
        }
        current /= part;
        if (::mkdir(current.c_str(), mode.value_or(0777)) == 0) {
            // mkdir's mode is reduced by the umask, so the exact mode is set afterwards. Folders
            // that were already there keep theirs.
            if (mode && ::chmod(current.c_str(), *mode) != 0) {
                fail(errno, "Couldn't set the mode of", current);
            }
            continue;
        }
        // Saved because the stat below may change errno.
        const int error = errno;
        struct stat info {};
        // Creating first and looking afterwards means that a folder made by another process in the
        // meantime is no error. stat follows links, so a link to a folder counts as one.
        if (error == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        fail(error == EEXIST ? ENOTDIR : error, "Couldn't create the folder", current);
    }
}

void sweepStaleTemporaryFiles(int folderDescriptor, std::string_view name) noexcept {
    // A descriptor of its own, because closedir closes the one it was given and the caller's has
    // to stay open.
    const int listing = ::openat(folderDescriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        if (!isTemporaryNameFor(entry->d_name, name)) {
            continue;
        }
        // A link under such a name is not followed, and a FIFO cannot block the open.
        const int fd = ::openat(folderDescriptor, entry->d_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat info {};
        // A live writer holds its file's lock until the file has its final name.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(folderDescriptor, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(entries);
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path path, AtomicWriteOptions options)
    : path_(std::move(path)), options_(options) {
    if (!path_.has_filename()) {
        fail(EISDIR, "Not a file name:", path_);
    }
    name_ = path_.filename().string();
    std::filesystem::path folder = path_.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    createFolders(folder, options_.folderMode);
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
        fail(errno, "Couldn't open the folder", folder);
    }
    // The destructor does not run for a constructor that throws, so the folder has to be closed
    // here.
    try {
        open();
    } catch (...) {
        ::close(folder_);
        throw;
    }
}

AtomicFileWriter::AtomicFileWriter(int folderDescriptor, std::string name,
                                   AtomicWriteOptions options)
    : path_(name), name_(std::move(name)), options_(options) {
    // A single plain name is required, since a slash or ".." would lead out of the folder the
    // descriptor stands for.
    if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos) {
        fail(EINVAL, "Not a file name:", path_);
    }
    // A duplicate, so the caller keeps its own descriptor and may close it at any time; the
    // destructor closes this one.
    folder_ = ::fcntl(folderDescriptor, F_DUPFD_CLOEXEC, 0);
    if (folder_ < 0) {
        fail(errno, "Couldn't use the folder of", path_);
    }
    try {
        open();
    } catch (...) {
        ::close(folder_);
        throw;
    }
}

// Leaves fd_ open and locked. temporaryName_ stays empty for a file without a name and is set for
// one with a name, which is how discard and putInPlace tell them apart.
void AtomicFileWriter::open() {
    // Private while it is written; the requested mode is applied before it goes in place.
    const mode_t mode = options_.fileMode ? 0600 : 0666;
    if (canLinkUnnamedFiles()) {
        fd_ = ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX | LOCK_NB);  // new, so no one else holds it
            return;
        }
        // These three are the answers of kernels and file systems without O_TMPFILE, for which a
        // named file is tried instead. Anything else, such as a lack of permission, would fail
        // there too and is thrown.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            fail(errno, "Couldn't create a file beside", path_);
        }
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporaryName_ = temporaryNameFor(name_);
        fd_ = ::openat(folder_, temporaryName_.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ < 0) {
            if (errno == EEXIST) {
                continue;
            }
            const int error = errno;
            temporaryName_.clear();
            fail(error, "Couldn't create a file beside", path_);
        }
        // A sweep that opened the new file before we locked it may have removed it: start over.
        struct stat info {};
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd_, &info) == 0 && info.st_nlink > 0) {
            return;
        }
        ::close(fd_);
        fd_ = -1;
    }
    temporaryName_.clear();
    fail(EEXIST, "Couldn't create a file beside", path_);
}

AtomicFileWriter::~AtomicFileWriter() {
    discard();
    if (folder_ >= 0) {
        ::close(folder_);
    }
}

// Does nothing when called again or after a commit. The name is removed while the lock is still
// held; the folder stays open for the destructor.
void AtomicFileWriter::discard() noexcept {
    if (fd_ >= 0) {
        if (!temporaryName_.empty()) {
            ::unlinkat(folder_, temporaryName_.c_str(), 0);
            temporaryName_.clear();
        }
        ::close(fd_);  // a file of no name goes with its last descriptor
        fd_ = -1;
    }
}

// The error arrives by value, so the system calls in discard cannot change what is reported.
void AtomicFileWriter::failAndDiscard(int error, const std::string& what) {
    discard();
    fail(error, what, path_);
}

void AtomicFileWriter::write(std::string_view bytes) {
    write(asBytes(bytes));
}

void AtomicFileWriter::write(ByteView bytes) {
    if (fd_ < 0) {
        fail(EBADF, "Already finished writing", path_);
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            failAndDiscard(errno, "Couldn't write");
        }
        // write may take only a part: with 4 of 10 bytes written, the loop goes on with the other
        // 6.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void AtomicFileWriter::commit() {
    if (fd_ < 0) {
        fail(EBADF, "Already finished writing", path_);
    }
    // Has to come before the rename; otherwise a crash could leave the final name on contents that
    // never reached the disk.
    if (::fsync(fd_) != 0) {
        failAndDiscard(errno, "Couldn't write");
    }
    if (options_.fileMode && ::fchmod(fd_, *options_.fileMode) != 0) {
        failAndDiscard(errno, "Couldn't write");
    }
    putInPlace();
    // The bytes are on disk and in place; closing also releases the file's lock.
    ::close(std::exchange(fd_, -1));
    // Makes the rename itself last. A failure here is thrown although the new contents are already
    // in place.
    syncFolder(folder_, path_);
    // Comes last, when our own file has its final name, and clears what earlier writers of this
    // name left behind.
    sweepStaleTemporaryFiles(folder_, name_);
}

void AtomicFileWriter::putInPlace() {
    if (temporaryName_.empty()) {
        // A file of no name cannot replace another: it gets a temporary name first, for the
        // moment until the rename (still locked, so no sweep takes it).
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0; attempt < 16 && temporaryName_.empty(); ++attempt) {
            const std::string candidate = temporaryNameFor(name_);
            // The /proc entry is a symbolic link; AT_SYMLINK_FOLLOW makes linkat name the open
            // file and not that link. A name already taken leads to another try, up to 16.
            if (::linkat(AT_FDCWD, self.c_str(), folder_, candidate.c_str(), AT_SYMLINK_FOLLOW) ==
                0) {
                temporaryName_ = candidate;
            } else if (errno != EEXIST) {
                failAndDiscard(errno, "Couldn't name the new contents of");
            }
        }
        if (temporaryName_.empty()) {
            failAndDiscard(EEXIST, "Couldn't name the new contents of");
        }
    }
    // Both names are in the same folder, so the rename stays within one file system and replaces
    // an existing file in one step.
    if (::renameat(folder_, temporaryName_.c_str(), folder_, name_.c_str()) != 0) {
        failAndDiscard(errno, "Couldn't replace");
    }
    temporaryName_.clear();
}

void AtomicFileWriter::writeFile(const std::filesystem::path& path, std::string_view contents,
                                 AtomicWriteOptions options) {
    // When write or commit throws, the writer's destructor removes the temporary file and the old
    // contents stay.
    AtomicFileWriter writer(path, options);
    writer.write(contents);
    writer.commit();
}

void AtomicFileWriter::writeFile(int folderDescriptor, const std::string& name,
                                 std::string_view contents, AtomicWriteOptions options) {
    AtomicFileWriter writer(folderDescriptor, name, options);
    writer.write(contents);
    writer.commit();
}

}  // namespace orvell

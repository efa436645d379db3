#include "platform/files/AtomicFileWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/crypto/SecureRandom.hpp"

namespace orvell {

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail(errno, "Couldn't open the folder", folder);
    }
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0 && error != EINVAL) {  // some file systems cannot sync folders
        fail(error, "Couldn't flush the folder", folder);
    }
}

}  // namespace

void createFolders(const std::filesystem::path& folder, std::optional<mode_t> mode) {
    std::filesystem::path current;
    for (const std::filesystem::path& part : folder.lexically_normal()) {
        if (part.empty()) {
            continue;  // the empty name after a trailing separator
        }
        current /= part;
        if (::mkdir(current.c_str(), mode.value_or(0777)) == 0) {
            if (mode && ::chmod(current.c_str(), *mode) != 0) {
                fail(errno, "Couldn't set the mode of", current);
            }
            continue;
        }
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        fail(error == EEXIST ? ENOTDIR : error, "Couldn't create the folder", current);
    }
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path path, AtomicWriteOptions options)
    : path_(std::move(path)), options_(options) {
    if (!path_.has_filename()) {
        fail(EISDIR, "Not a file name:", path_);
    }
    std::filesystem::path folder = path_.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    createFolders(folder, options_.folderMode);
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        temporary_ = folder / ("." + path_.filename().string() + "." +
                               hexLowercase(randomBytes(6)) + ".tmp");
        // Private while it is written; the requested mode is applied before it goes in place.
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     options_.fileMode ? 0600 : 0666);
        if (fd_ < 0 && errno != EEXIST) {
            fail(errno, "Couldn't create a file in", folder);
        }
    }
    if (fd_ < 0) {
        fail(EEXIST, "Couldn't create a file in", folder);
    }
}

AtomicFileWriter::~AtomicFileWriter() {
    discard();
}

void AtomicFileWriter::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(temporary_.c_str());
    }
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
            const int error = errno;
            discard();
            fail(error, "Couldn't write", path_);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void AtomicFileWriter::commit() {
    if (fd_ < 0) {
        fail(EBADF, "Already finished writing", path_);
    }
    int error = 0;
    if (::fsync(fd_) != 0) {
        error = errno;
    } else if (options_.fileMode && ::fchmod(fd_, *options_.fileMode) != 0) {
        error = errno;
    }
    if (error != 0) {
        discard();
        fail(error, "Couldn't write", path_);
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        error = errno;
        ::unlink(temporary_.c_str());
        fail(error, "Couldn't write", path_);
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error = errno;
        ::unlink(temporary_.c_str());
        fail(error, "Couldn't replace", path_);
    }
    std::filesystem::path folder = path_.parent_path();
    syncFolder(folder.empty() ? std::filesystem::path(".") : folder);
}

void AtomicFileWriter::writeFile(const std::filesystem::path& path, std::string_view contents,
                                 AtomicWriteOptions options) {
    AtomicFileWriter writer(path, options);
    writer.write(contents);
    writer.commit();
}

}  // namespace orvell

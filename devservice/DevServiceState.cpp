/*
 * Keeps the service's state record and its control token as two files in one folder owned by the
 * service's user. Both loaders first pass through prepareStateFolder and then read with
 * readStoreFile; both files are written through AtomicFileWriter with the same modes. They differ
 * on a failed read: a bad state record gives way to an empty one, while an error on the token file
 * reaches the caller.
 */
#include "devservice/DevServiceState.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/crypto/Base64.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/files/AtomicFileWriter.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell {
namespace {

constexpr const char* kStateFileName = "state.json";
constexpr const char* kControlTokenFileName = "control-token";

const Logger& stateLog() {
    static const Logger logger("com.quillon.Orvell.DevService", "state");
    return logger;
}

AtomicWriteOptions storeWriteOptions() {
    AtomicWriteOptions options;
    options.fileMode = 0600;
    options.folderMode = 0700;
    return options;
}

}  // namespace

void prepareStateFolder(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat looks at the name itself, so a link to a folder shows up as a link and fails the
    // S_ISDIR check below.
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            throw std::system_error(errno, std::generic_category(), folder.string());
        }
        createFolders(folder, 0700);
        // Fills info for the new folder, so the type, owner and mode checks below apply to it as
        // well.
        if (::lstat(folder.c_str(), &info) != 0) {
            throw std::system_error(errno, std::generic_category(), folder.string());
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error("The state folder is not a folder: " + folder.string());
    }
    if (info.st_uid != ::geteuid()) {
        throw std::runtime_error("The state folder belongs to another user: " + folder.string());
    }
    // Any group or other bit counts: 0750 & 077 is 050, so the mode becomes 0700, while 0700 & 077
    // is 0 and chmod is not called.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), folder.string());
    }
}

std::optional<std::string> readStoreFile(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the type check
    // below then refuses it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw std::system_error(errno, std::generic_category(), file.string());
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the very file read even if
    // the name changes meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::system_error(EINVAL, std::generic_category(), file.string());
    }
    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first because close may change errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), file.string());
        }
        if (n == 0) {
            break;
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

DevServiceState loadDevServiceState(const std::filesystem::path& folder) {
    prepareStateFolder(folder);
    const auto file = folder / kStateFileName;
    std::optional<std::string> text;
    try {
        // Assigned before decoding, so the handler can tell a failed read (text still none) from
        // contents that did not decode.
        text = readStoreFile(file);
        if (!text) {
            return {};
        }
        return decodeJson<DevServiceState>(*text);
    } catch (const std::exception& error) {
        // Keep what was there for a person to look at; never write over it.
        stateLog().error("The state file did not read (%{public}s); starting afresh",
                         text ? "not a state record" : "not a readable file");
        std::error_code ignored;
        std::filesystem::rename(file, folder / (std::string(kStateFileName) + ".unreadable"),
                                ignored);
        return {};
    }
}

void saveDevServiceState(const std::filesystem::path& folder, const DevServiceState& state) {
    AtomicFileWriter::writeFile(folder / kStateFileName, encodeJson(state), storeWriteOptions());
}

std::string loadOrMakeControlToken(const std::filesystem::path& folder) {
    prepareStateFolder(folder);
    const auto file = folder / kControlTokenFileName;
    if (auto text = readStoreFile(file)) {
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
            text->pop_back();
        }
        // 32 bytes are 256 bits, which take 43 base64url symbols of 6 bits without fill. Anything
        // shorter is replaced by a new token.
        if (text->size() >= 43) {
            return *text;
        }
    }
    std::string token = base64UrlEncode(randomBytes(32));
    AtomicFileWriter::writeFile(file, token + "\n", storeWriteOptions());
    return token;
}

}  // namespace orvell

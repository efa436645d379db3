#pragma once

// StoreFolder: the folder that holds a store's private files (keychain, user defaults, state).
// It is opened without following a link in its place and only when this user owns it; a mode
// wider than the store's is narrowed. Files in it are then reached relative to the open folder,
// never by path again: read without following links and without waiting on a FIFO, and only
// when they are regular files (anything else reads as unreadable); replaced atomically.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvell {

enum class StoreFileStatus { read, missing, unreadable };

struct StoreFileRead {
    StoreFileStatus status = StoreFileStatus::missing;
    std::string contents;  // when read
};

class StoreFolder {
public:
    enum class IfMissing { create, fail };

    // Opens `folder`, first creating it and its missing parents with `mode` when asked.
    // Throws std::system_error: ENOENT when it is missing (and not to be created), ELOOP or
    // ENOTDIR when a link or something else stands in its place, EPERM when another user owns it.
    static StoreFolder open(const std::filesystem::path& folder, mode_t mode, IfMissing ifMissing);

    StoreFolder(StoreFolder&& other) noexcept;
    StoreFolder& operator=(StoreFolder&& other) noexcept;
    StoreFolder(const StoreFolder&) = delete;
    StoreFolder& operator=(const StoreFolder&) = delete;
    ~StoreFolder();

    int descriptor() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // With `narrowTo`, a file of a wider mode is narrowed to it on the way (best effort): a store
    // of secrets never stays readable to others because nothing rewrote it.
    StoreFileRead read(const std::string& name,
                       std::optional<mode_t> narrowTo = std::nullopt) const;
    // Replaces `name` atomically with `contents` of mode `mode`; throws std::system_error.
    void write(const std::string& name, std::string_view contents, mode_t mode) const;
    // Renames `from` to `to` within the folder; throws std::system_error.
    void rename(const std::string& from, const std::string& to) const;
    // Opens `name` for locking, creating it with mode 0600; never through a link, and only a
    // regular file. A descriptor, or -1 with errno set.
    int openLockFile(const std::string& name) const;

private:
    StoreFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace orvell

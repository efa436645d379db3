#pragma once

// RootDirectory: one shared folder opened for one call. Every open below it goes through
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, so the kernel refuses any path or link
// that leads out of the folder. A link that leaves and comes back (an absolute link to a place
// inside, "../Shared/x") is followed by reopening its resolved form with RESOLVE_NO_SYMLINKS
// added, so a link swapped in meanwhile fails. Without openat2 nothing is opened (ENOSYS): there
// is no fallback to checking path texts.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace orvell::files {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class RootDirectory {
public:
    // An fd, or the errno of the failure: ENOENT missing, EXDEV leads outside (a link that does
    // not resolve included), ENOSYS no openat2, anything else as the system said.
    struct Opened {
        UniqueFd fd;
        int error = 0;
    };

    explicit RootDirectory(UniqueFd fd) : fd_(std::move(fd)) {}

    // The folder at `url` (links in `url` itself are followed: it is the located folder); none
    // with errno set when it does not open as a folder.
    static std::optional<RootDirectory> open(const std::filesystem::path& url);

    // Opens `relative` ("a/b", or "." for the folder itself) beneath the folder with `flags`.
    Opened openBeneath(const std::string& relative, int flags) const;

    // Whether the entry `name` of the open folder `folder` (a link, say) ends inside this folder,
    // judged from the fds, never from a path text.
    bool endsInside(int folder, const std::string& name) const;

    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace orvell::files

/*
 * Moves an item into a Trash on its own device and records its old place and the time in an info
 * file. trash picks the home Trash or one at the top of the item's volume, then creates the info
 * file, and only then renames the item. Creating that file exclusively is what claims a name; when
 * the move fails, the file is removed again. Failures are thrown as std::system_error through
 * fail, and Fd closes the open descriptors as the exception passes.
 */
#include "connectors/files/FreedesktopTrash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/files/ApplicationSupport.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::files {

namespace {

constexpr int kMostNames = 10000;

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The sole owner of a descriptor: copying is off because two owners would close the same number
// twice. It may hold -1, so callers test fd after an open.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The device of `path`, or of its nearest existing parent.
dev_t deviceOf(std::filesystem::path path) {
    struct stat facts {};
    while (::stat(path.c_str(), &facts) != 0) {
        // Ends the climb at "/", whose parent is itself; without this the loop could go on for
        // ever.
        if (!path.has_relative_path()) {
            return 0;
        }
        path = path.parent_path();
    }
    return facts.st_dev;
}

// Makes the folder `path` and its missing parents (mode 0700).
void makeFolders(const std::filesystem::path& path) {
    std::filesystem::path made;
    for (const std::filesystem::path& part : path) {
        made /= part;
        // Parents that exist already, "/" among them, report EEXIST, which is no failure here.
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            fail(errno, "mkdir");
        }
    }
}

// The folder `name` of `parent` (made 0700 when missing), opened without following a link.
int openFolder(int parent, const char* name) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        fail(errno, "mkdir");
    }
    // EEXIST above may also mean a file or a link of that name; these flags make the open fail on
    // either.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail(errno, "open the Trash");
    }
    return fd;
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(errno, "write the trash info");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// An empty `homeTrash` chooses the default place, and an empty `now` the system clock.
FreedesktopTrash::FreedesktopTrash(std::filesystem::path homeTrash, uid_t uid, Clock now,
                                   TimeZone zone)
    : homeTrash_(homeTrash.empty() ? defaultHomeTrash() : std::move(homeTrash)),
      uid_(uid),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }),
      zone_(std::move(zone)) {}

std::filesystem::path FreedesktopTrash::defaultHomeTrash() {
    return applicationSupportFolder() / "Trash";
}

// Works byte by byte: "a b" becomes "a%20b", and an é in UTF-8 becomes %C3%A9. A line break turns
// into %0A, so a name can't add a line to the info file. Slashes stay as they are.
std::string FreedesktopTrash::escapedPath(const std::string& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        // Unsigned, so that bytes above 127 still give a digit index from 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
            c == '/') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

std::filesystem::path FreedesktopTrash::trash(int folder, const std::string& name,
                                              const std::filesystem::path& original) const {
    struct stat item {};
    // Examines a link itself, since it is the link that will be moved and not its target.
    if (::fstatat(folder, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(errno, "examine the item");
    }
    // Which Trash, and how its info files name the item's place.
    std::filesystem::path trashFolder;
    std::string infoPath;
    // A rename can't cross devices, so the home Trash serves only items on its own. It may not
    // exist yet, hence the nearest existing parent in deviceOf.
    if (deviceOf(homeTrash_) == item.st_dev) {
        makeFolders(homeTrash_);
        trashFolder = homeTrash_;
        infoPath = original.native();
    } else {
        std::filesystem::path top = original.parent_path();
        struct stat facts {};
        // Climbs while the parent is on the item's device. With a volume mounted at /media/disk,
        // /media/disk/docs/a.txt stops at /media/disk, and its info path becomes docs/a.txt.
        while (top.has_relative_path() && ::stat(top.parent_path().c_str(), &facts) == 0 &&
               facts.st_dev == item.st_dev) {
            top = top.parent_path();
        }
        const std::string uid = std::to_string(uid_);
        struct stat shared {};
        // The shared folder counts only when it is a real folder with the sticky bit, which keeps
        // users from removing one another's entries.
        if (::lstat((top / ".Trash").c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) &&
            (shared.st_mode & S_ISVTX) != 0) {
            Fd sharedTrash(
                ::open((top / ".Trash").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sharedTrash.fd >= 0) {
                Fd own(openFolder(sharedTrash.fd, uid.c_str()));
                trashFolder = top / ".Trash" / uid;
            }
        }
        if (trashFolder.empty()) {
            Fd topFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (topFd.fd < 0) {
                fail(errno, "open the volume");
            }
            const std::string own = ".Trash-" + uid;
            Fd ownFd(openFolder(topFd.fd, own.c_str()));
            struct stat facts2 {};
            // The name can be taken by a folder someone else made, so the owner is checked on the
            // opened folder before anything goes in.
            if (::fstat(ownFd.fd, &facts2) != 0 || facts2.st_uid != uid_) {
                fail(EPERM, "the volume's Trash isn't ours");
            }
            trashFolder = top / own;
        }
        // Relative to the top of the volume, so the entry still holds when the volume is mounted
        // elsewhere.
        infoPath = original.lexically_relative(top).native();
    }
    Fd trashFd(::open(trashFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (trashFd.fd < 0) {
        fail(errno, "open the Trash");
    }
    Fd files(openFolder(trashFd.fd, "files"));
    Fd info(openFolder(trashFd.fd, "info"));

    const LocalDateTime local = zone_.localDateTime(wholeMilliseconds(now_()));
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", local.year, local.month,
                  local.day, local.hour, local.minute, local.second);
    const std::string text =
        "[Trash Info]\nPath=" + escapedPath(infoPath) + "\nDeletionDate=" + date + "\n";

    // The first try keeps the plain name; later ones add a number, as in a.txt, a.txt.2, a.txt.3.
    for (int n = 1; n <= kMostNames; ++n) {
        const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
        const std::string infoName = candidate + ".trashinfo";
        // O_EXCL makes the check and the creation one step, so two programs can't both claim the
        // same name.
        Fd infoFile(::openat(info.fd, infoName.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (infoFile.fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            fail(errno, "create the trash info");
        }
        try {
            // Written and synced before the move, so an item in the Trash has its origin on
            // record. A failure here removes the partial file and leaves the item where it was.
            writeAll(infoFile.fd, text);
            if (::fsync(infoFile.fd) != 0) {
                fail(errno, "sync the trash info");
            }
        } catch (...) {
            ::unlinkat(info.fd, infoName.c_str(), 0);
            throw;
        }
        // RENAME_NOREPLACE keeps an item already in "files" without an info file from being
        // overwritten; EEXIST then leads on to the next name.
        if (::renameat2(folder, name.c_str(), files.fd, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            ::fsync(files.fd);
            return trashFolder / "files" / candidate;
        }
        // Kept now, because the unlinkat below may change errno.
        const int error = errno;
        ::unlinkat(info.fd, infoName.c_str(), 0);
        if (error != EEXIST) {
            fail(error, "move into the Trash");
        }
    }
    fail(EEXIST, "no free name in the Trash");
}

}  // namespace orvell::files

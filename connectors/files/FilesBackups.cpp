/*
 * Keeps copies of files in dated day folders and deletes old ones by age and then by total size.
 * keep reads the clock, makes the day folder, copies through descriptors with copyFile and ends
 * with prune, which reads the directory afresh each time, so no list of copies is held in memory.
 * Dates are compared as text: dayText writes them zero-padded, and prune relies on that for both
 * its order and its cutoff.
 */
#include "connectors/files/FilesBackups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "connectors/files/FileCopy.hpp"
#include "connectors/files/FilesStateStore.hpp"
#include "kit/schemas/FilesSchema.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::files {

namespace {

constexpr std::chrono::seconds kKeptFor{FilesLimits::backupDays * 24 * 60 * 60};

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// An owned fd, closed on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Makes `folder` and its missing parents with mode 0700; an existing folder is fine.
void makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path made;
    // An absolute path yields "/" first, whose mkdir ends in EEXIST. EEXIST also comes back for
    // something that isn't a folder, which the callers notice when they open or stat the path.
    for (const std::filesystem::path& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            fail(errno, "mkdir");
        }
    }
}

// The names in the folder open as `folder` (consumed), "." and ".." left out.
std::vector<std::string> namesIn(int folder) {
    std::vector<std::string> names;
    DIR* stream = ::fdopendir(folder);
    if (stream == nullptr) {
        ::close(folder);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(stream);
    return names;
}

// The bytes of the regular files at or beneath the entry `name` of `folder`; links are not
// followed, and what can't be read counts 0.
std::int64_t sizeOf(int folder, const std::string& name) {
    struct stat facts {};
    if (::fstatat(folder, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
        return 0;
    }
    if (S_ISREG(facts.st_mode)) {
        return static_cast<std::int64_t>(facts.st_size);
    }
    if (!S_ISDIR(facts.st_mode)) {
        return 0;
    }
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // namesIn closes the descriptor it gets, so the children are reached through a duplicate. If
    // dup fails, `keep` is -1 and each child counts 0.
    const int keep = ::dup(fd);
    std::int64_t total = 0;
    for (const std::string& child : namesIn(fd)) {
        total += sizeOf(keep, child);
    }
    if (keep >= 0) {
        ::close(keep);
    }
    return total;
}

std::string sixHexDigits() {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<std::uint8_t, 3> bytes{};
    fillRandom(bytes);
    std::string out;
    for (std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

}  // namespace

FilesBackups::FilesBackups(std::filesystem::path directory, Clock now, TimeZone zone)
    : directory_(std::move(directory)), now_(std::move(now)), zone_(std::move(zone)) {
    // The parameter was moved from, so the member is what gets tested.
    if (!now_) {
        now_ = [] { return std::chrono::system_clock::now(); };
    }
}

std::filesystem::path FilesBackups::defaultDirectory() {
    return FilesStateStore::supportDirectory() / "Previous Versions";
}

bool FilesBackups::prepareDirectory() const {
    try {
        makeFolders(directory_);
    } catch (const std::system_error&) {
        return false;
    }
    struct stat facts {};
    // Adding entries to a folder needs both write and search permission.
    return ::stat(directory_.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode) &&
           ::access(directory_.c_str(), W_OK | X_OK) == 0;
}

std::string FilesBackups::dayText(std::chrono::system_clock::time_point when) const {
    const LocalDateTime local = zone_.localDateTime(wholeMilliseconds(when));
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.year, local.month, local.day);
    return text;
}

std::string FilesBackups::timeText(std::chrono::system_clock::time_point when) const {
    const LocalDateTime local = zone_.localDateTime(wholeMilliseconds(when));
    char text[16];
    std::snprintf(text, sizeof text, "%02d.%02d.%02d", local.hour, local.minute, local.second);
    return text;
}

std::filesystem::path FilesBackups::keep(int file, const std::string& name) {
    // One reading of the clock serves both the folder and the name, so a copy made around midnight
    // can't get the date of one day and the time of the next.
    const auto now = now_();
    const std::filesystem::path dayFolder = directory_ / dayText(now);
    makeFolders(dayFolder);
    Fd day{::open(dayFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (day.fd < 0) {
        fail(errno, "open the day folder");
    }
    struct stat facts {};
    if (::fstat(file, &facts) != 0) {
        fail(errno, "fstat");
    }
    if (!S_ISREG(facts.st_mode)) {
        fail(EINVAL, "not a regular file");
    }
    const std::string copyName = timeText(now) + "-" + sixHexDigits() + " " + name;
    // O_EXCL makes a name that is already taken an error, so an earlier version is never
    // overwritten. The mode is 0600 until copyFile sets the file's own at the end.
    Fd copy{::openat(day.fd, copyName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600)};
    if (copy.fd < 0) {
        fail(errno, "create the copy");
    }
    try {
        copyFile(file, copy.fd);
    } catch (...) {
        ::unlinkat(day.fd, copyName.c_str(), 0);
        throw;
    }
    prune();
    return dayFolder / copyName;
}

void FilesBackups::prune() {
    const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    Fd folder{::dup(fd)};
    // Called before the check of the duplicate because it also closes `fd`, whichever way dup
    // went.
    std::vector<std::string> names = namesIn(fd);
    if (folder.fd < 0) {
        return;
    }
    std::erase_if(names, [](const std::string& name) { return name.front() == '.'; });
    std::stable_sort(names.begin(), names.end());
    // With 30 days kept, 2024-03-31 gives the cutoff 2024-03-01: that folder stays and 2024-02-29
    // goes.
    const std::string cutoff = dayText(now_() - kKeptFor);
    std::vector<std::pair<std::string, std::int64_t>> kept;
    std::int64_t total = 0;
    for (const std::string& name : names) {
        // A name that is no date is compared in the same way, so "notes" sorts after the dates, is
        // kept and counts as the newest.
        if (name < cutoff) {
            removeTree(folder.fd, name);
            continue;
        }
        const std::int64_t size = sizeOf(folder.fd, name);
        kept.emplace_back(name, size);
        total += size;
    }
    // Oldest first, and the last one never goes. With a limit of 1024 MiB and days of 600, 500 and
    // 300, the total of 1400 is over, so the first goes, and 800 ends the loop. `first` only grows
    // while two or more remain, so the unsigned subtraction can't wrap.
    for (std::size_t first = 0; total > FilesLimits::maximumBackupBytes && kept.size() - first >= 2;
         ++first) {
        removeTree(folder.fd, kept[first].first);
        total -= kept[first].second;
    }
}

}  // namespace orvell::files

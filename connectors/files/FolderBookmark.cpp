/*
 * Saves a folder's identity and path as bytes and finds the folder again from them. make takes the
 * identity from FolderIdentity::of, encode writes it in a fixed layout, and decode reads that
 * layout back and refuses whatever does not fit. resolveBookmark compares the identity at the
 * stored path first and searches with findChild and subFolders only when that differs. These draw
 * on one shared budget, which bounds the search as a whole and not each folder.
 */
#include "connectors/files/FolderBookmark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <vector>

namespace orvell::files {

namespace {

constexpr std::uint8_t kMagic[4] = {'O', 'V', 'B', 'M'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kMaximumPath = 4096;

// Writes the lowest byte first whatever the machine's own order, so 258 in 4 bytes becomes 2, 1,
// 0, 0. Reader::take is its counterpart.
void putUnsigned(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Reads forward through the bytes. at_ moves only after a successful take and never passes the
// end, which keeps the subtraction in the length checks from wrapping round.
class Reader {
public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}
    bool take(std::uint64_t& value, int count) {
        if (bytes_.size() - at_ < static_cast<std::size_t>(count)) {
            return false;
        }
        value = 0;
        for (int i = 0; i < count; ++i) {
            value |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
        }
        at_ += static_cast<std::size_t>(count);
        return true;
    }
    bool takeText(std::string& text, std::size_t count) {
        if (bytes_.size() - at_ < count) {
            return false;
        }
        text.assign(reinterpret_cast<const char*>(bytes_.data() + at_), count);
        at_ += count;
        return true;
    }
    bool atEnd() const { return at_ == bytes_.size(); }

private:
    ByteView bytes_;
    std::size_t at_ = 0;
};

bool isHiddenName(const char* name) {
    return name[0] == '.';
}

// Looks among the direct children of `folder` for the folder with `identity`; counts every entry
// it looks at against `budget`.
std::optional<std::filesystem::path> findChild(const std::filesystem::path& folder,
                                               const FolderIdentity& identity,
                                               std::size_t& budget) {
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> found;
    while (budget > 0 && !found) {
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            break;
        }
        // Passed over before the budget is touched, so hidden entries cost nothing.
        if (isHiddenName(entry->d_name)) {
            continue;  // ".", ".." and hidden folders
        }
        --budget;
        // Some file systems give no type, so DT_UNKNOWN stays in and the identity check below
        // decides.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        // A cheap test on what readdir already gave; it spares a statx for nearly every entry.
        if (entry->d_ino != identity.inode) {
            continue;
        }
        const std::filesystem::path candidate = folder / entry->d_name;
        // The inode number alone proves nothing, so device and birth time must agree too. A
        // candidate that has vanished or is no folder gives none, which equals no identity.
        if (FolderIdentity::of(candidate) == identity) {
            found = candidate;
        }
    }
    ::closedir(stream);
    return found;
}

// The direct sub-folders of `folder` that are not hidden and not links.
std::vector<std::filesystem::path> subFolders(const std::filesystem::path& folder,
                                              std::size_t& budget) {
    std::vector<std::filesystem::path> out;
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) {
        return out;
    }
    while (budget > 0) {
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            break;
        }
        if (isHiddenName(entry->d_name)) {
            continue;
        }
        --budget;
        const std::filesystem::path child = folder / entry->d_name;
        struct stat facts {};
        // lstat looks at a link itself, so a link to a folder is left out and the search can't
        // leave the home folder through it.
        if (::lstat(child.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) {
            out.push_back(child);
        }
    }
    ::closedir(stream);
    return out;
}

}  // namespace

std::optional<FolderIdentity> FolderIdentity::of(const std::filesystem::path& path) {
    struct statx facts {};
    // Without following links, so a link put at the folder's old path doesn't pass for the folder.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_INO | STATX_BTIME, &facts) != 0) {
        return std::nullopt;
    }
    if ((facts.stx_mask & STATX_TYPE) == 0 || !S_ISDIR(facts.stx_mode)) {
        return std::nullopt;
    }
    FolderIdentity identity;
    identity.device = makedev(facts.stx_dev_major, facts.stx_dev_minor);
    identity.inode = facts.stx_ino;
    // The file system may leave the birth time out of its answer. It then stays none, and a none
    // differs from any recorded time when identities are compared.
    if ((facts.stx_mask & STATX_BTIME) != 0) {
        identity.birth =
            std::pair{static_cast<std::int64_t>(facts.stx_btime.tv_sec), facts.stx_btime.tv_nsec};
    }
    return identity;
}

std::optional<FolderBookmark> FolderBookmark::make(const std::filesystem::path& folder) {
    // The same bound on the path's length that decode enforces.
    if (!folder.is_absolute() || folder.native().size() > kMaximumPath) {
        return std::nullopt;
    }
    std::optional<FolderIdentity> identity = FolderIdentity::of(folder);
    if (!identity) {
        return std::nullopt;
    }
    return FolderBookmark{*identity, folder.native()};
}

// The layout is 4 bytes of mark, version, birth flag, device (8), inode (8), seconds (8),
// nanoseconds (4), path length (4), then the path: 38 bytes before the path, so "/home/a" makes
// 45. Without a birth time its fields are still written, as zeros, so the offsets don't change.
Bytes FolderBookmark::encode() const {
    Bytes out(std::begin(kMagic), std::end(kMagic));
    out.push_back(kVersion);
    out.push_back(identity.birth ? 1 : 0);
    putUnsigned(out, identity.device, 8);
    putUnsigned(out, identity.inode, 8);
    putUnsigned(out, identity.birth ? static_cast<std::uint64_t>(identity.birth->first) : 0, 8);
    putUnsigned(out, identity.birth ? identity.birth->second : 0, 4);
    putUnsigned(out, path.size(), 4);
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

std::optional<FolderBookmark> FolderBookmark::decode(ByteView bytes) {
    // The size test comes first, as the others read the first six bytes.
    if (bytes.size() < 6 || std::memcmp(bytes.data(), kMagic, 4) != 0 || bytes[4] != kVersion ||
        bytes[5] > 1) {
        return std::nullopt;
    }
    const bool hasBirth = bytes[5] == 1;
    Reader reader(bytes.subspan(6));
    std::uint64_t device = 0, inode = 0, seconds = 0, nanoseconds = 0, length = 0;
    // The takes must keep encode's order and widths. A length of 0 is refused here, which is what
    // makes reading path[0] below valid.
    if (!reader.take(device, 8) || !reader.take(inode, 8) || !reader.take(seconds, 8) ||
        !reader.take(nanoseconds, 4) || !reader.take(length, 4) || length == 0 ||
        length > kMaximumPath || nanoseconds >= 1'000'000'000) {
        return std::nullopt;
    }
    FolderBookmark bookmark;
    // Bytes left over after the path are refused. So is a zero byte within it, since the system
    // calls would end the path there.
    if (!reader.takeText(bookmark.path, length) || !reader.atEnd() || bookmark.path[0] != '/' ||
        bookmark.path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    bookmark.identity.device = device;
    bookmark.identity.inode = inode;
    if (hasBirth) {
        bookmark.identity.birth =
            std::pair{static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(nanoseconds)};
    }
    return bookmark;
}

std::optional<ResolvedBookmark> resolveBookmark(ByteView bytes, const std::filesystem::path& home) {
    const std::optional<FolderBookmark> bookmark = FolderBookmark::decode(bytes);
    if (!bookmark) {
        return std::nullopt;
    }
    const std::filesystem::path stored(bookmark->path);
    if (FolderIdentity::of(stored) == bookmark->identity) {
        return ResolvedBookmark{stored, false};
    }
    if (!bookmark->identity.birth) {
        return std::nullopt;
    }
    // Spent across all the steps below. With 50 visible entries in the old parent and 200 in the
    // home folder, 50 + 200 + 200 are used before the sub-folders are searched, as the home folder
    // is listed twice; 9,550 remain.
    std::size_t budget = kBookmarkSearchEntries;
    // The old parent comes first, as a folder renamed in place is still there.
    for (const std::filesystem::path& place : {stored.parent_path(), home}) {
        if (auto found = findChild(place, bookmark->identity, budget)) {
            return ResolvedBookmark{*found, true};
        }
    }
    for (const std::filesystem::path& place : subFolders(home, budget)) {
        if (budget == 0) {
            break;
        }
        if (auto found = findChild(place, bookmark->identity, budget)) {
            return ResolvedBookmark{*found, true};
        }
    }
    return std::nullopt;
}

}  // namespace orvell::files

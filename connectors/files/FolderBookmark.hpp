#pragma once

// A bookmark of a shared folder: what finds the folder again after it was renamed or moved.
// It holds the folder's identity (device, inode and birth time) and its path when it was made.
//
// Resolving answers the stored path while the folder there still has that identity; otherwise it
// looks for a folder with that identity among the children of the old parent folder, of the home
// folder and of the home folder's direct sub-folders (never through links or into hidden folders,
// at most 10,000 entries), and a folder found there is answered as stale (make a new bookmark).
// Without a birth time there is no search: inode numbers are reused, and a deleted folder must
// never come back as another one. Bytes that do not read resolve to nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/crypto/Bytes.hpp"

namespace orvell::files {

struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Seconds and nanoseconds since 1970; none where the file system keeps no birth time.
    std::optional<std::pair<std::int64_t, std::uint32_t>> birth;

    bool operator==(const FolderIdentity&) const = default;

    // The identity of the folder at `path` (a link is not followed); none when nothing or no
    // folder is there.
    static std::optional<FolderIdentity> of(const std::filesystem::path& path);
};

struct FolderBookmark {
    FolderIdentity identity;
    std::string path;  // absolute

    bool operator==(const FolderBookmark&) const = default;

    // The bookmark of the folder at `folder` (absolute); none when it is not a folder.
    static std::optional<FolderBookmark> make(const std::filesystem::path& folder);
    Bytes encode() const;
    // None for bytes that are not a bookmark.
    static std::optional<FolderBookmark> decode(ByteView bytes);
};

struct ResolvedBookmark {
    std::filesystem::path location;
    bool stale = false;  // found somewhere else than its stored path
};

// See above. `home` is the person's home folder.
std::optional<ResolvedBookmark> resolveBookmark(ByteView bytes, const std::filesystem::path& home);

// The most entries a search for a moved folder looks at.
inline constexpr std::size_t kBookmarkSearchEntries = 10000;

}  // namespace orvell::files

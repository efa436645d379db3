#pragma once

// The rules that turn an app's path text into items of a shared folder: the path grammar, names
// no app ever sees, hidden names, the kind of a file by its name, and the facts the connector
// reads about one item. Pure functions; failures are ConnectorError values.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/schemas/FilesSchema.hpp"

namespace orvell::files::FilesScope {

// The longest path text, in characters as a reader sees them.
inline constexpr std::size_t maximumPathCharacters = 1024;
// The longest name of a new item, counted the same way.
inline constexpr std::size_t maximumNameCharacters = 255;

// Names no app ever sees, whatever its rules: credentials, the Trash, the system's bookkeeping.
// Compared ignoring ASCII case (a case-blind disk opens ".SSH" as ".ssh"); names beginning with
// ".Trash-" (a disk's own Trash) too.
bool isNeverShown(std::string_view name);
// A name beginning with ".".
bool isHiddenName(std::string_view name);

// The components of a path inside a shared folder; none or an empty list for the folder itself.
// INVALID_ARGUMENT for a path that is too long, holds NUL, starts at / or ~, or has an empty,
// "." or ".." piece.
std::vector<std::string> components(const std::optional<std::string>& path);
std::string joined(const std::vector<std::string>& components);

// The kind of a file by its name's extension (never FOLDER or PACKAGE).
FileEntryKind fileKind(std::string_view name);

// What the connector knows of one item.
struct Item {
    FileEntryKind kind = FileEntryKind::other;
    std::optional<std::int64_t> sizeBytes;  // none for folders
    std::int64_t modifiedAtMilliseconds = 0;
    bool downloaded = true;
    bool isHidden = false;
    bool isSymbolicLink = false;

    bool operator==(const Item&) const = default;
};

// The item named `name` in the folder open as `folder` (any fd a directory can be named by, O_PATH
// included): the facts of a link's target, `isSymbolicLink` of the entry itself. FIFOs, sockets
// and devices are OTHER of size 0. `hiddenNames` are the names the folder's ".hidden" file lists.
// None when the item (or a link's target) cannot be examined.
std::optional<Item> item(int folder, const std::string& name,
                         const std::vector<std::string>& hiddenNames);
// The facts of an item already described by `target` (stat of the target) and `isLink`.
Item itemFromStat(const struct stat& target, bool isLink, const std::string& name,
                  const std::vector<std::string>& hiddenNames);

// The lines of the ".hidden" file of a folder (the freedesktop convention; at most 64 KiB read).
std::vector<std::string> hiddenNames(int folder);

}  // namespace orvell::files::FilesScope

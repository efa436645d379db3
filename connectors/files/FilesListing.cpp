// list_mac_files: one page of a folder of a shared folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "connectors/files/FilesConnector.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell::files {

namespace {

constexpr std::int64_t kDefaultListLimit = 100;

// The names in a folder, in the order the system lists them; none when it cannot be read.
std::optional<std::vector<std::string>> childNames(int folder) {
    // The resolved folder is held as an O_PATH descriptor, which can't be read. Opening "."
    // beneath it gives a readable one for the very same folder, even if its path now leads
    // elsewhere.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // From here the stream owns `fd` and `closedir` closes it; only when this call fails must it
    // be closed by hand.
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(stream);
    return names;
}

}  // namespace

// Reads, filters and sorts the whole folder on every call and cuts the page last. Nothing is kept
// between calls, so a change in the folder can shift what an offset points to.
ListFilesResult FilesConnector::handleListFiles(const ListFilesArguments& arguments,
                                                const FilesPolicy& policy) {
    const Root root = visibleRoot(arguments.folderId, policy);
    const std::optional<RootDirectory> directory = RootDirectory::open(root.url);
    if (!directory) {
        throw ConnectorError::needsPermission(
            "macOS doesn't let Orvell Files open that folder. The person can allow it in Orvell on "
            "their Mac.");
    }
    Resolved folder = resolve(arguments.path, root, *directory, policy, true);
    // No components means the shared folder itself, which needs no look at its kind.
    if (!folder.components.empty() &&
        (!folder.item || folder.item->kind != FileEntryKind::folder)) {
        throw ConnectorError::invalidArgument(
            "That's a file, not a folder. Read it with read_mac_file.");
    }
    std::int64_t limit = arguments.limit.value_or(kDefaultListLimit);
    if (limit < 1) {
        throw ConnectorError::invalidArgument("limit must be at least 1.");
    }
    // A limit that is too large is lowered quietly, and a negative offset counts as 0; only a
    // limit below 1 is refused.
    limit = std::min(limit, FilesLimits::maximumListLimit);
    const std::int64_t offset = std::max<std::int64_t>(arguments.offset.value_or(0), 0);

    if (afterResolving_) {
        afterResolving_();
    }
    // From here on only the resolved folder's fd is used, never its path again.
    const std::optional<std::vector<std::string>> names = childNames(folder.fd.get());
    if (!names) {
        throw ConnectorError::needsPermission(
            "macOS doesn't let Orvell Files open that folder. The person can allow it in Orvell on "
            "their Mac.");
    }
    const std::vector<std::string> hidden = FilesScope::hiddenNames(folder.fd.get());
    const bool showHidden = includesHidden(policy);

    ListFilesResult result;
    result.folderName = root.record.name;
    result.path = FilesScope::joined(folder.components);
    std::vector<FileEntry> entries;
    for (const std::string& name : *names) {
        if (!isValidUtf8(name)) {
            continue;  // no JSON text can carry it: skipped like an item that can't be read
        }
        const std::optional<FilesScope::Item> item =
            FilesScope::item(folder.fd.get(), name, hidden);
        // Left out without being counted, so `hiddenCount` doesn't hint at them. The checks below
        // do count, and each ends in `continue`, so an item adds at most one.
        if (!item || FilesScope::isNeverShown(name)) {
            continue;
        }
        if (item->isHidden && !showHidden) {
            ++result.hiddenCount;
            continue;
        }
        if (item->isSymbolicLink) {
            // The kernel decides whether the link ends inside the shared folder.
            if (!directory->endsInside(folder.fd.get(), name)) {
                ++result.hiddenCount;
                continue;
            }
        }
        // Folders pass whatever file kinds the policy allows, so the app can still reach allowed
        // files deeper down.
        if (item->kind != FileEntryKind::folder && !allows(policy, item->kind)) {
            ++result.hiddenCount;
            continue;
        }
        std::vector<std::string> components = folder.components;
        components.push_back(name);
        entries.push_back(entry(root, components, *item, policy));
    }
    // Sorting has to come before the cut, or pages would follow the system's arbitrary order.
    std::stable_sort(entries.begin(), entries.end(), listingOrder);
    const auto count = static_cast<std::int64_t>(entries.size());
    if (offset < count) {
        // Comparing `count - offset` with `limit` avoids a sum that could overflow for a huge
        // offset. With 250 entries and a limit of 100, offset 100 gives entries 100 to 199 and
        // more to come; offset 200 gives the last 50 and no more. An offset at or past the end
        // gives an empty page.
        const std::int64_t end = count - offset > limit ? offset + limit : count;
        result.entries.assign(entries.begin() + offset, entries.begin() + end);
        result.hasMore = count - offset > limit;
    }
    return result;
}

}  // namespace orvell::files

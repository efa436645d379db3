// search_mac_files: matches from the search engines, kept when the app's rules show them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "connectors/files/FileContents.hpp"
#include "connectors/files/FilesConnector.hpp"
#include "connectors/files/SharedFolders.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "kit/schemas/CharacterCount.hpp"

namespace orvell::files {

namespace {

// Turns the paths an engine reports into file entries. handleSearchFiles checks the access level,
// query and limit, then asks search_ and, when that gives no answer, fallbackSearch_. Each hit
// goes through rootContaining, which names the root that holds it and the components below that
// root, and is then resolved against the policy, so an engine's answer alone never puts a file in
// the result. Small text files get a snippet, read through the same RootDirectory that resolved
// them, and the kept entries are sorted last.
constexpr std::int64_t kDefaultSearchLimit = 20;
constexpr std::size_t kMaximumQueryCharacters = 200;
constexpr std::int64_t kMaximumSnippetBytes = 1024 * 1024;

// The whole of a regular file beneath the folder, at most kMaximumSnippetBytes (whatever its size
// said); none for anything else. Opened without blocking, so a FIFO put in its place can't stall.
std::optional<std::string> readBeneath(const RootDirectory& directory, const std::string& path) {
    RootDirectory::Opened opened = directory.openBeneath(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened.fd) {
        return std::nullopt;
    }
    // Asked of the open descriptor and not of the path, so the type belongs to the very file that
    // is read, even if the path is replaced meanwhile.
    struct stat facts {};
    if (::fstat(opened.fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(kMaximumSnippetBytes), '\0');
    std::size_t filled = 0;
    // One read may hand over less than was asked for, so this goes on until the file ends or the
    // buffer is full at 1,048,576 bytes.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(opened.fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

// Drops ASCII blanks at the two ends only; those between words stay and count towards the query's
// length.
std::string trimmedQuery(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Empty components are dropped, so "/a//b/" read from 1 gives "a" and "b".
std::vector<std::string> piecesAfter(const std::string& text, std::size_t start) {
    std::vector<std::string> out;
    while (start < text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            out.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

// The longest matching prefix wins, so of two nested roots the inner one answers: for
// /home/a/Docs/x.txt, "/home/a/" weighs 8 and "/home/a/Docs/" weighs 13, which leaves the one
// component x.txt. None when no root lies above the location.
std::optional<std::pair<FilesConnector::Root, std::vector<std::string>>>
FilesConnector::rootContaining(const std::filesystem::path& location,
                               const std::vector<Root>& roots) {
    const std::string target = SharedFolders::standardised(location).native();
    std::optional<std::pair<Root, std::vector<std::string>>> best;
    std::size_t bestWeight = 0;
    for (const Root& root : roots) {
        const std::string plain = SharedFolders::standardised(root.url).native();
        const std::string resolved = SharedFolders::resolved(root.url).native();
        // Both forms are tried, so a hit matches whether it is spelled with the root's own path or
        // with its resolved one.
        for (const std::string& form : {plain, resolved}) {
            // The closing slash keeps /home/ab from matching the root /home/a; "/" already ends in
            // one.
            const std::string prefix = form == "/" ? form : form + "/";
            if (target.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            const std::size_t weight = characterCount(prefix);
            if (!best || weight > bestWeight) {
                best = std::pair{root, piecesAfter(target, prefix.size())};
                bestWeight = weight;
            }
        }
    }
    return best;
}

SearchFilesResult FilesConnector::handleSearchFiles(const SearchFilesArguments& arguments,
                                                    const FilesPolicy& policy) {
    if (policy.access == AccessLevel::off || policy.ruleSets.empty()) {
        throw ConnectorError::hiddenByRules("This app may not see files on this Mac.");
    }
    const std::string query = trimmedQuery(arguments.query);
    // Measured after trimming and in characters, so a query of blanks counts as empty.
    if (query.empty() || characterCount(query) > kMaximumQueryCharacters) {
        throw ConnectorError::invalidArgument("query must be 1 to 200 characters.");
    }
    std::int64_t limit = arguments.limit.value_or(kDefaultSearchLimit);
    if (limit < 1) {
        throw ConnectorError::invalidArgument("limit must be at least 1.");
    }
    // Too large a limit is lowered without an error, unlike one below 1, which is refused above.
    limit = std::min(limit, FilesLimits::maximumSearchLimit);
    const std::vector<Root> roots =
        arguments.folderId ? std::vector<Root>{visibleRoot(*arguments.folderId, policy)}
                           : visibleRoots(policy);
    SearchFilesResult result;
    if (roots.empty()) {
        return result;
    }
    std::vector<std::filesystem::path> urls;
    for (const Root& root : roots) {
        urls.push_back(root.url);
    }
    const bool contents = arguments.searchContents.value_or(true);
    std::optional<std::vector<std::filesystem::path>> hits;
    if (search_) {
        // Ten times the limit is asked for because the rules below may drop many hits: the default
        // of 20 asks for 200. An empty list is still an answer; only none leads to the fallback.
        hits = search_->search(query, urls, contents, limit * 10);
    }
    // Set before the fallback runs, since that one is asked with contents off and its hits must
    // not count as a search of contents.
    result.searchedContents = hits.has_value() && contents;
    if (!hits && fallbackSearch_) {
        hits = fallbackSearch_->search(query, urls, false, limit * 10);
    }
    if (!hits) {
        return result;
    }
    std::set<std::string> accepted;
    for (const std::filesystem::path& hit : *hits) {
        const auto found = rootContaining(hit, roots);
        if (!found || found->second.empty()) {
            continue;
        }
        const auto& [root, components] = *found;
        // Built from the folder and the path below it, so one file reported in both forms of its
        // root gives one key and is listed once.
        const std::string key = root.record.folderId + "/" + FilesScope::joined(components);
        if (accepted.contains(key) ||
            std::any_of(components.begin(), components.end(),
                        [](const std::string& c) { return !isValidUtf8(c); })) {
            continue;
        }
        // The same walk as a path from the app: never-shown and hidden names, folders on the way,
        // links that lead outside.
        std::optional<FilesScope::Item> item;
        const std::optional<RootDirectory> directory = RootDirectory::open(root.url);
        if (!directory) {
            continue;
        }
        // A hit that the walk refuses is dropped by itself; the remaining hits are still tried.
        try {
            item = resolve(FilesScope::joined(components), root, *directory, policy, true).item;
        } catch (const ConnectorError&) {
            continue;
        }
        if (!item || !allows(policy, item->kind)) {
            continue;
        }
        if (arguments.kind) {
            const std::optional<FileKind> kind = fileKind(item->kind);
            if (!kind || *kind != *arguments.kind) {
                continue;
            }
        }
        accepted.insert(key);
        // Reached only by a hit that passed every check, so with a limit of 20 it takes a 21st
        // showable file to set hasMore.
        if (static_cast<std::int64_t>(result.files.size()) >= limit) {
            result.hasMore = true;
            break;
        }
        FileEntry made = entry(root, components, *item, policy);
        // An unknown size is let through, as readBeneath stops at the same bound. Without a
        // snippet the file is still listed.
        if (item->kind == FileEntryKind::text && item->downloaded &&
            (!item->sizeBytes || *item->sizeBytes <= kMaximumSnippetBytes)) {
            if (std::optional<std::string> bytes = readBeneath(*directory, made.path)) {
                if (auto text = FileContents::decodeText(*bytes)) {
                    made.snippet = FileContents::snippet(text->text, query);
                }
            }
        }
        result.files.push_back(std::move(made));
    }
    // The engine's order decided which files fit within the limit; this arranges only those.
    sortNewestFirst(result.files);
    return result;
}

}  // namespace orvell::files

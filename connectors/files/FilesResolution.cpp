// Turning an app's path into an item beneath a shared folder, and the orders entries come in.

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "connectors/files/FilesConnector.hpp"
#include "kit/schemas/CharacterCount.hpp"

namespace orvell::files {

namespace {

std::string inQuotes(std::string_view text) {
    return "\u201C" + std::string(text) + "\u201D";
}

// `count` may not exceed the number of components. For a, b, c and a count of 2 this gives a, b,
// which is how the messages and the walk below name a part of the path.
std::vector<std::string> firstComponents(const std::vector<std::string>& components,
                                         std::size_t count) {
    return {components.begin(), components.begin() + static_cast<std::ptrdiff_t>(count)};
}

[[noreturn]] void leadsOutside(const FilesConnector::Root& root) {
    throw ConnectorError::notFound("That leads outside " + inQuotes(root.record.name) + ".");
}

[[noreturn]] void noOpenat2() {
    throw ConnectorError::internalError(
        "This system can't open files only beneath a shared folder (it has no openat2).");
}

// The file manager's order of names: the current locale's collation (the root collation when no
// locale is set), numbers inside names by value.
class FinderOrder {
public:
    FinderOrder() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::getDefault();
        const std::string name = locale.getName();
        if (name.empty() || name == "en_US_POSIX" || name == "c" || name == "C") {
            locale = icu::Locale::getRoot();
        }
        collator_.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !collator_) {
            // ICU calls do nothing when handed a status that already holds a failure, so it is
            // reset before the second try and again before the attribute is set.
            status = U_ZERO_ERROR;
            collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (collator_) {
            status = U_ZERO_ERROR;
            // Numeric collation puts "scan2" before "scan10", which plain character order would
            // not. Tertiary strength lets accents and case decide between names that are otherwise
            // equal.
            collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
            collator_->setStrength(icu::Collator::TERTIARY);
        }
    }

    bool before(const std::string& a, const std::string& b) const {
        // Byte order stands in when no collator could be made, and below when one comparison
        // fails, so sorting goes on without an error.
        if (!collator_) {
            return a < b;
        }
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result = collator_->compareUTF8(a, b, status);
        return U_SUCCESS(status) ? result == UCOL_LESS : a < b;
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

// Each thread builds its own collator on first use and keeps it, so a sort doesn't pay for
// creating one per comparison and threads share no collator.
const FinderOrder& finderOrder() {
    thread_local const FinderOrder order;
    return order;
}

}  // namespace

// Judges the names alone, before anything is opened. A name on the never-shown list is refused
// first and as not found, whatever the policy says; only then do the app's own rules on dot names
// count. Names hidden by a ".hidden" file can't be known here and are caught during the walk in
// `resolveSteps`.
void FilesConnector::checkComponents(const std::vector<std::string>& components,
                                     const FilesPolicy& policy) {
    for (const std::string& component : components) {
        if (FilesScope::isNeverShown(component)) {
            throw ConnectorError::notFound("There's nothing there that this app may see.");
        }
        if (FilesScope::isHiddenName(component) && !includesHidden(policy)) {
            throw ConnectorError::hiddenByRules("This app may not see hidden files or folders.");
        }
    }
}

namespace {

// Chooses the message when a component before the last is missing: `noSuchItem` names the path up
// to the gap, `noSuchFolder` names the whole parent folder and says how to make it.
enum class MissingMiddle { noSuchItem, noSuchFolder };

// Walks the path one component at a time, so each level is checked for links, hidden names and
// kind. For "Taxes/2026/a.csv" it opens "Taxes", then "Taxes/2026", then the full path, each time
// from the shared folder's directory, so the limit is the shared folder and not the previous step.
// Throughout the loop `current` is the folder that holds the component being looked at. On return
// `item` and `fd` describe the last component and `parent` its folder.
FilesConnector::Resolved resolveSteps(const std::optional<std::string>& path,
                                      const FilesConnector::Root& root,
                                      const RootDirectory& directory, const FilesPolicy& policy,
                                      bool mustExist, MissingMiddle missingMiddle) {
    FilesConnector::Resolved out;
    out.components = FilesScope::components(path);
    FilesConnector::checkComponents(out.components, policy);
    out.url = root.url;
    RootDirectory::Opened self = directory.openBeneath(".", O_PATH | O_DIRECTORY);
    if (!self.fd) {
        if (self.error == ENOSYS) {
            noOpenat2();
        }
        throw ConnectorError::notFound(
            "There's no shared folder with that id. Use list_mac_folders.");
    }
    UniqueFd current = std::move(self.fd);
    // An empty path means the shared folder itself. It is marked as not hidden even if its own
    // name begins with a dot, because the rule on hidden items is about what lies inside it.
    // `parent` stays empty.
    if (out.components.empty()) {
        struct stat facts {};
        if (::fstat(current.get(), &facts) == 0) {
            out.item = FilesScope::itemFromStat(facts, false, root.url.filename().native(), {});
            out.item->isHidden = false;
        }
        out.fd = std::move(current);
        return out;
    }
    const std::size_t n = out.components.size();
    for (std::size_t p = 1; p <= n; ++p) {
        const std::string& name = out.components[p - 1];
        out.url /= name;
        RootDirectory::Opened step =
            directory.openBeneath(FilesScope::joined(firstComponents(out.components, p)), O_PATH);
        if (!step.fd) {
            if (step.error == ENOSYS) {
                noOpenat2();
            }
            // The failed open alone can't tell a missing name from a link whose target can't be
            // reached. Looking at the entry without following it does, and keeps such a link from
            // passing as a free name when `mustExist` is false.
            struct stat entry {};
            const bool danglingLink =
                ::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(entry.st_mode);
            if (step.error == EXDEV || step.error == ELOOP || danglingLink) {
                leadsOutside(root);
            }
            // Only the last component may be missing. The result then has a `parent` but no `item`
            // and no `fd`, which is how `resolveNew` recognises a free name.
            if (p == n && !mustExist) {
                out.parent = std::move(current);
                return out;
            }
            // For "a/b/c.txt" with "a" missing, this message names "a/b", the folder the new item
            // needs, while the one below would name only "a".
            if (p < n && missingMiddle == MissingMiddle::noSuchFolder) {
                throw ConnectorError::notFound(
                    "The folder " +
                    inQuotes(FilesScope::joined(firstComponents(out.components, n - 1))) +
                    " isn't there. Make it with create_mac_folder first.");
            }
            throw ConnectorError::notFound(
                "There's no " + inQuotes(FilesScope::joined(firstComponents(out.components, p))) +
                " in " + inQuotes(root.record.name) + ".");
        }
        // `target` comes from the descriptor just opened and so describes what a link leads to;
        // `entry` describes the name itself and is used only to tell whether it is a link.
        struct stat target {};
        struct stat entry {};
        if (::fstat(step.fd.get(), &target) != 0 ||
            ::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            throw ConnectorError::notFound(
                "There's no " + inQuotes(FilesScope::joined(firstComponents(out.components, p))) +
                " in " + inQuotes(root.record.name) + ".");
        }
        // The ".hidden" list is read from the folder holding this component, so `current` must not
        // move on before this call.
        const FilesScope::Item item = FilesScope::itemFromStat(
            target, S_ISLNK(entry.st_mode), name, FilesScope::hiddenNames(current.get()));
        // Dot names were already refused by `checkComponents`, so under a policy without hidden
        // items this catches the names listed in ".hidden".
        if (item.isHidden && !includesHidden(policy)) {
            throw ConnectorError::hiddenByRules("This app may not see hidden files or folders.");
        }
        // A package is a directory too, but its kind isn't `folder`, so a path can end at one and
        // never pass through it.
        if (p < n && item.kind != FileEntryKind::folder) {
            throw ConnectorError::notFound(
                inQuotes(FilesScope::joined(firstComponents(out.components, p))) +
                " isn't a folder Orvell can open.");
        }
        if (p == n) {
            out.item = item;
            out.parent = std::move(current);
            out.fd = std::move(step.fd);
        } else {
            current = std::move(step.fd);
        }
    }
    return out;
}

}  // namespace

FilesConnector::Resolved FilesConnector::resolve(const std::optional<std::string>& path,
                                                 const Root& root, const RootDirectory& directory,
                                                 const FilesPolicy& policy, bool mustExist) {
    return resolveSteps(path, root, directory, policy, mustExist, MissingMiddle::noSuchItem);
}

FilesConnector::Resolved FilesConnector::resolveNew(const std::optional<std::string>& path,
                                                    const Root& root,
                                                    const RootDirectory& directory,
                                                    const FilesPolicy& policy, bool isFolder) {
    Resolved out = resolveSteps(path, root, directory, policy, false, MissingMiddle::noSuchFolder);
    // Tested before `item`, since the shared folder itself normally has one and would otherwise be
    // reported as already there under an empty name.
    if (out.components.empty()) {
        throw ConnectorError::invalidArgument("Name the new file inside the folder.");
    }
    if (out.item) {
        throw ConnectorError::invalidArgument("There's already something at " +
                                              inQuotes(FilesScope::joined(out.components)) + ".");
    }
    // Only the last name is checked for length and colons; the folders before it exist already.
    const std::string& name = out.components.back();
    if (characterCount(name) > FilesScope::maximumNameCharacters ||
        name.find(':') != std::string::npos) {
        throw ConnectorError::invalidArgument("That name is too long or has a \u201C:\u201D.");
    }
    // Nothing exists yet to examine, so the name's extension decides. An unknown or absent
    // extension is judged as `other`, not waved through.
    if (!isFolder && !allows(policy, FilesScope::fileKind(name))) {
        throw ConnectorError::changeNotAllowed("This app may not make that kind of file.");
    }
    return out;
}

bool FilesConnector::listingOrder(const FileEntry& a, const FileEntry& b) {
    const bool aFolder = a.kind == FileEntryKind::folder;
    const bool bFolder = b.kind == FileEntryKind::folder;
    // Folders come before everything else; names decide only within the same group.
    if (aFolder != bFolder) {
        return aFolder;
    }
    return finderOrder().before(a.name, b.name);
}

void FilesConnector::sortNewestFirst(std::vector<FileEntry>& entries) {
    // The stable sort leaves entries with equal times in the order they came in.
    std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
        return a.modifiedAtMilliseconds > b.modifiedAtMilliseconds;
    });
}

FileEntry FilesConnector::entry(const Root& root, const std::vector<std::string>& components,
                                const FilesScope::Item& item, const FilesPolicy& policy) const {
    FileEntry out;
    out.folderId = root.record.folderId;
    out.path = FilesScope::joined(components);
    out.name = components.empty() ? root.record.name : components.back();
    out.kind = item.kind;
    out.sizeBytes = item.sizeBytes;
    out.modifiedAtMilliseconds = item.modifiedAtMilliseconds;
    out.downloaded = item.downloaded;
    const bool changeable = canChange(policy, root.record.folderId);
    switch (item.kind) {
        case FileEntryKind::folder:
            out.canChange = changeable;
            break;
        case FileEntryKind::package:
            out.canChange = false;
            break;
        // Files and other items are changeable up to and including the size limit, and an unknown
        // size doesn't count against them. Folders have no size to test, and packages are never
        // changeable.
        default:
            out.canChange = changeable &&
                            (!item.sizeBytes || *item.sizeBytes <= FilesLimits::maximumChangeBytes);
    }
    return out;
}

}  // namespace orvell::files

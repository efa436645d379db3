/*
 * Decides which folders may be shared, finds stored ones again and words where they are.
 * validateChoice resolves links first and then runs its refusals in order, so the first that
 * applies gives the reason. currentURL follows a record's bookmark and hands back a changed copy
 * of the record, leaving the saving to its caller. Containment is judged on path texts, so both
 * sides have to go through standardised or resolved beforehand.
 */
#include "connectors/files/SharedFolders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "connectors/files/FilePackages.hpp"
#include "connectors/files/FolderBookmark.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/files/ApplicationSupport.hpp"

namespace orvell::files::SharedFolders {

namespace {

constexpr std::string_view kSeparator = " \u203A ";  // " › "

// The names of Orvell's folders in the data home, whether or not they exist yet.
constexpr std::string_view kOwnDataFolders[] = {
    "Orvell Files",    "Orvell Browser", "Orvell Reminders", "Orvell Notes",
    "Orvell Messages", "Orvell Photos",  "Orvell Keychain",  "Orvell Stand-ins",
};

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps to the length of `text`, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

// `path` lies strictly below `folder`.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string& p = path.native();
    std::string f = folder.native();
    // The added "/" keeps "/home/ab" from counting as inside "/home/a". The root already ends in
    // one, and "//" would match no normal path.
    if (f != "/") {
        f += '/';
    }
    return p.size() > f.size() && startsWith(p, f);
}

// The pieces of `rest` between "/", empty ones dropped, joined with " › ".
std::string joinedPieces(std::string_view rest) {
    std::string out;
    std::size_t start = 0;
    while (start <= rest.size()) {
        // Without a further "/" find gives npos, which min turns into the end of the text; start
        // then passes the end and the loop stops. "Work//Tax" has pieces at 0-4, 5-5 and 6-9; the
        // empty one is dropped, leaving "Work › Tax".
        const std::size_t end = std::min(rest.find('/', start), rest.size());
        if (end > start) {
            if (!out.empty()) {
                out += kSeparator;
            }
            out.append(rest.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

// Places whose first piece is a volume's name: "/Volumes/", and where Linux mounts removable and
// other disks.
std::vector<std::string> volumePrefixes() {
    // Each prefix ends in "/", so what location cuts off leaves the volume's name in front.
    // Without a user name the two per-user prefixes are left out.
    std::vector<std::string> out{"/Volumes/", "/mnt/"};
    const std::string user = currentUserName();
    if (!user.empty()) {
        out.push_back("/media/" + user + "/");
        out.push_back("/run/media/" + user + "/");
    }
    return out;
}

}  // namespace

std::string currentUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system sets no fixed size, and the buffer then gets 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 for an unknown user as well, with `found` left null, so both are
    // tested. pw_name points into `buffer`; the returned string is a copy that outlives it.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr) {
        return found->pw_name;
    }
    return {};
}

std::filesystem::path standardised(const std::filesystem::path& path) {
    // lexically_normal keeps a trailing "/", so "/a/../b/" becomes "/b/" and the loop makes it
    // "/b"; the size test leaves "/" whole. ".." is removed as text, which can name another place
    // when the piece before it is a link. Use resolved where that matters.
    std::string text = path.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path out = std::filesystem::weakly_canonical(path, error);
    // When resolving fails, the path as given is normalised instead, so callers get a comparable
    // text in either case.
    return standardised(error ? path : out);
}

bool isSameOrInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    return path == folder || isInside(path, folder);
}

std::filesystem::path iCloudDrive(const std::filesystem::path& home) {
    return home / "Library" / "Mobile Documents" / "com~apple~CloudDocs";
}

std::vector<SharedFolderRecord> suggestions(const std::filesystem::path& home) {
    // Nothing is looked up on disk here, so a suggestion can name a folder that doesn't exist;
    // exists answers that.
    const auto suggestion = [](std::string name, SharedFolderOrigin origin,
                               const std::filesystem::path& path) {
        return SharedFolderRecord{SharedFolderRecord::newId(),    std::move(name), origin,
                                  standardised(path).native(),    std::nullopt,    true,
                                  PermissionStatus::notDetermined};
    };
    return {suggestion("iCloud Drive", SharedFolderOrigin::iCloudDrive, iCloudDrive(home)),
            suggestion("Documents", SharedFolderOrigin::documents, home / "Documents"),
            suggestion("Desktop", SharedFolderOrigin::desktop, home / "Desktop")};
}

const std::vector<std::string>& systemRoots() {
    static const std::vector<std::string> roots{"/System", "/Library", "/Applications", "/usr",
                                                "/bin", "/sbin", "/private", "/cores", "/dev",
                                                "/etc", "/var", "/tmp", "/opt",
                                                // Linux's own.
                                                "/proc", "/sys", "/run", "/boot", "/root", "/srv",
                                                "/lib", "/lib32", "/lib64", "/libx32", "/snap"};
    return roots;
}

std::vector<std::string> tooBroadFolders() {
    std::vector<std::string> out{"/",      "/Users", "/Volumes",  "/home",
                                 "/media", "/mnt",   "/run/media"};
    const std::string user = currentUserName();
    if (!user.empty()) {
        out.push_back("/media/" + user);
        out.push_back("/run/media/" + user);
    }
    return out;
}

std::vector<std::filesystem::path> ownFolders() {
    std::vector<std::filesystem::path> out;
    try {
        const std::filesystem::path data = applicationSupportFolder();
        for (std::string_view name : kOwnDataFolders) {
            out.push_back(data / name);
        }
        std::error_code error;
        // Picks up folders that the fixed list lacks. One that is in both lists is returned twice,
        // which changes nothing for validateChoice. A failure to list or to advance ends the scan
        // and keeps what was found so far.
        for (auto it = std::filesystem::directory_iterator(data, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().native();
            // The space in the prefix is part of the test: a folder named "Orvells" is not taken
            // for one of these.
            if (startsWith(name, "Orvell ") && it->is_directory(error)) {
                out.push_back(it->path());
            }
        }
        out.push_back(userConfigFolder() / "Orvell");
    } catch (const std::exception&) {
        // No home folder: nothing of ours can be found either.
    }
    return out;
}

std::string ChoiceError::errorDescription() const {
    switch (kind_) {
        case Kind::tooBroad:
            return text_ + " holds too much to share at once. Pick a folder inside it.";
        case Kind::notAFolder:
            return "That isn't a folder Orvell can share.";
        case Kind::systemFolder:
            return "Folders that belong to macOS or to apps can't be shared.";
        case Kind::hiddenFolder:
            return "Hidden folders can't be shared.";
        case Kind::insideLibrary:
            return "Your Library folder holds apps' private data, so it can't be shared. iCloud "
                   "Drive and folders from apps like Dropbox (in Library \u203A CloudStorage) "
                   "can.";
    }
    return {};
}

std::variant<std::filesystem::path, ChoiceError> validateChoice(const std::filesystem::path& picked,
                                                                const std::filesystem::path& home) {
    // A relative path would be resolved against the process's working folder, so it is refused
    // before anything touches the disk.
    if (!picked.is_absolute() || !isValidUtf8(picked.native())) {
        return ChoiceError::notAFolder();
    }
    std::error_code error;
    // canonical needs the path to exist and follows its links, so the checks below judge the real
    // place: a link in the home folder that leads to "/etc" is judged as "/etc".
    const std::filesystem::path canonical = std::filesystem::canonical(picked, error);
    if (error) {
        return ChoiceError::notAFolder();
    }
    const std::filesystem::path p = standardised(canonical);
    // canonical succeeds for plain files too, so the type needs its own test.
    if (!std::filesystem::is_directory(p, error) || error) {
        return ChoiceError::notAFolder();
    }
    if (isPackageName(p.filename().native())) {
        return ChoiceError::notAFolder();
    }
    // `p` has no links left, so the home folder must be resolved as well; otherwise a home reached
    // through a link would match none of the comparisons below.
    const std::filesystem::path h = resolved(home);
    if (p == h) {
        return ChoiceError::tooBroad("Your home folder");
    }
    for (const std::string& broad : tooBroadFolders()) {
        // Equality, not containment: "/mnt" is refused here, while "/mnt/Backup" goes on to the
        // later checks.
        if (p == broad) {
            return ChoiceError::tooBroad("That folder");
        }
    }
    // The home folder may itself lie at or below a system root. With home "/root", the folder
    // "/root/Work" skips this list although "/root" is on it.
    if (!isInside(p, h)) {
        const std::string user = currentUserName();
        for (const std::string& root : systemRoots()) {
            if (!isSameOrInside(p, root)) {
                continue;
            }
            // Removable disks are mounted below /run/media/<user>; they are the person's.
            if (root == "/run" && !user.empty() && isInside(p, "/run/media/" + user)) {
                continue;
            }
            return ChoiceError::systemFolder();
        }
    }
    for (const std::filesystem::path& own : ownFolders()) {
        const std::filesystem::path o = resolved(own);
        // Tested both ways, because sharing a parent would share the own folder along with it.
        // resolved copes with own folders that don't exist yet.
        if (isSameOrInside(p, o) || isInside(o, p)) {
            return ChoiceError::systemFolder();
        }
    }
    const std::filesystem::path library = h / "Library";
    if (isSameOrInside(p, library)) {
        const bool inICloud = isSameOrInside(p, resolved(iCloudDrive(home)));
        const std::string cloudStorage = h.native() + "/Library/CloudStorage/";
        // The prefix ends in "/" and a further character must follow, so "CloudStorage" itself is
        // refused while "CloudStorage/Dropbox" passes.
        const bool inProvider =
            startsWith(p.native(), cloudStorage) &&
            p.native().find_first_not_of('/', cloudStorage.size()) != std::string::npos;
        if (!inICloud && !inProvider) {
            return ChoiceError::insideLibrary();
        }
    }
    // Every piece of the absolute path counts, not just the last: "/home/me/.config/work" is
    // refused because of ".config". Coming last, this reason is given only when none of the others
    // applied.
    for (const std::filesystem::path& piece : p) {
        if (startsWith(piece.native(), ".")) {
            return ChoiceError::hiddenFolder();
        }
    }
    return p;
}

bool exists(const std::filesystem::path& location) {
    std::error_code error;
    // A path that can't be examined counts as absent.
    return std::filesystem::is_directory(location, error) && !error;
}

std::string location(const std::filesystem::path& folder, const std::filesystem::path& home) {
    const std::string s = standardised(folder).native();
    const std::string h = standardised(home).native();
    const std::string i = standardised(iCloudDrive(home)).native();
    // iCloud Drive and CloudStorage lie below the home folder, so they are tested before the "~/"
    // case, which would otherwise show their long Library paths.
    if (s == i) {
        return "iCloud Drive";
    }
    if (startsWith(s, i + "/")) {
        return "iCloud Drive" + std::string(kSeparator) + joinedPieces(s.substr(i.size() + 1));
    }
    const std::string cloudStorage = h + "/Library/CloudStorage/";
    if (startsWith(s, cloudStorage)) {
        // "~/Library/CloudStorage/Dropbox/Work" reads "Dropbox › Work".
        return joinedPieces(s.substr(cloudStorage.size()));
    }
    if (startsWith(s, h + "/")) {
        return "~/" + s.substr(h.size() + 1);
    }
    for (const std::string& prefix : volumePrefixes()) {
        if (startsWith(s, prefix)) {
            return joinedPieces(s.substr(prefix.size()));
        }
    }
    // Elsewhere just the folder's own name is shown, "/srv/data" as "data". The root has no last
    // piece and is shown as "/".
    const std::string last = std::filesystem::path(s).filename().native();
    return last.empty() ? s : last;
}

CurrentLocation currentURL(const SharedFolderRecord& record, const std::filesystem::path& home) {
    const std::filesystem::path stored(record.path);
    if (!record.bookmark) {
        return {stored, std::nullopt};
    }
    // A bookmark that no longer resolves is not an error: the stored path is answered and the
    // record stays unchanged.
    const std::optional<ResolvedBookmark> found = resolveBookmark(record.bookmark->bytes, home);
    if (!found) {
        return {stored, std::nullopt};
    }
    if (!found->stale && standardised(found->location) == standardised(stored)) {
        return {found->location, std::nullopt};
    }
    // A stale bookmark alone leads here too, so `updated` can be set although the path is the
    // same.
    SharedFolderRecord updated = record;
    updated.path = found->location.native();
    if (found->stale) {
        // When no new bookmark can be made, the copy keeps the old one and still gets the path
        // just found.
        if (std::optional<FolderBookmark> fresh = FolderBookmark::make(found->location)) {
            updated.bookmark = Base64Data{fresh->encode()};
        }
    }
    return {found->location, std::move(updated)};
}

}  // namespace orvell::files::SharedFolders

/*
 * Turns file events under the root folder into plain change callbacks. It watches the root and two
 * levels of folders below it, or the root's parent while the root does not exist. An event that
 * may have altered the folder tree first renews the set of watches, then every subscriber is
 * called. Callbacks are not told what changed. The mutex covers only the subscribers and their
 * tokens, not the watches.
 */
#include "connectors/reminders/VdirChangeSource.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <vector>

namespace orvell::reminders {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link to a folder is not taken for a folder.
bool isFolder(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The sub-folders that the store may read: not hidden, not links.
std::vector<fs::path> subFolders(const fs::path& folder) {
    std::vector<fs::path> found;
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') {
            continue;
        }
        // Some file systems do not report an entry's type; only then is the extra lstat needed.
        if (entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && isFolder(folder / name))) {
            found.push_back(folder / name);
        }
    }
    ::closedir(stream);
    return found;
}

}  // namespace

VdirChangeSource::VdirChangeSource(fs::path root, FileEventSource& events, MainLoop& loop)
    : root_(std::move(root)), events_(events), loop_(loop) {}

VdirChangeSource::~VdirChangeSource() = default;

void VdirChangeSource::start() {
    rewatch();
}

std::uint64_t VdirChangeSource::subscribe(Callback callback) {
    std::lock_guard lock(mutex_);
    // Tokens start at 1 and count up, so a removed subscriber's token is not handed out again.
    subscribers_.emplace(++nextToken_, std::move(callback));
    return nextToken_;
}

void VdirChangeSource::unsubscribe(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(token);
}

std::vector<fs::path> VdirChangeSource::watched() const {
    std::vector<fs::path> paths;
    for (const auto& [path, watch] : watches_) {
        paths.push_back(path);
    }
    return paths;
}

// Compares the folders that should be watched with those that are, and leaves matching watches
// running. That makes it cheap to repeat after each structural event.
void VdirChangeSource::rewatch() {
    std::set<fs::path> wanted;
    if (isFolder(root_)) {
        wanted.insert(root_);
        for (const fs::path& folder : subFolders(root_)) {
            wanted.insert(folder);
            for (const fs::path& inner : subFolders(folder)) {
                wanted.insert(inner);
            }
        }
    } else {
        // A missing root cannot be watched itself; its parent reports when it appears.
        wanted.insert(root_.parent_path());
    }
    for (auto it = watches_.begin(); it != watches_.end();) {
        it = wanted.contains(it->first) ? std::next(it) : watches_.erase(it);
    }
    for (const fs::path& folder : wanted) {
        if (watches_.contains(folder)) {
            continue;
        }
        // The watches belong to this source and end with it, on this loop: `this` outlives them.
        std::unique_ptr<FileWatch> watch = events_.watch(
            folder, loop_, [this, folder](const FileEvent& event) { eventArrived(folder, event); });
        // A folder that could not be watched is left out, so the next rewatch tries it again.
        if (watch) {
            watches_.emplace(folder, std::move(watch));
        }
    }
}

void VdirChangeSource::eventArrived(const fs::path& folder, const FileEvent& event) {
    // The second test matters for a root that is its own parent, such as the top of the file
    // system.
    const bool parentOfRoot = folder == root_.parent_path() && folder != root_;
    // An event without an entry name could concern the root, so it is let through.
    if (parentOfRoot && event.entry != root_.filename().native() && !event.entry.empty()) {
        return;  // another entry beside the root
    }
    // Folders come and go in the root and in accounts; a watched folder may itself go.
    const bool structural = parentOfRoot || folder == root_ || folder.parent_path() == root_ ||
                            event.flags.has(FileEventFlags::deleted) ||
                            event.flags.has(FileEventFlags::renamed);
    if (structural) {
        rewatch();
    }
    // The callbacks are copied and called with the lock released, so one may subscribe or
    // unsubscribe without deadlock. One removed after the copy can still be called this time.
    std::vector<Callback> callbacks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, callback] : subscribers_) {
            callbacks.push_back(callback);
        }
    }
    for (const Callback& callback : callbacks) {
        callback();
    }
}

}  // namespace orvell::reminders

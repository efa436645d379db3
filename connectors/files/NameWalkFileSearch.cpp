/*
 * Answers a name query by recursing through folder fds, while one Walk record carries the folded
 * query, the two budgets and the matches from folder to folder. search opens a shared folder, walk
 * owns and closes the fd it is given, and walkNames lists, counts, matches and descends. Once a
 * budget stops the walk, done unwinds the recursion and the shared folders still to come are not
 * opened.
 */
#include "connectors/files/NameWalkFileSearch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "connectors/files/FilePackages.hpp"
#include "connectors/files/TextFolding.hpp"

namespace orvell::files {

namespace {

struct Walk;
void walk(int folder, const std::filesystem::path& path, Walk& state);
void walkNames(int folder, const std::filesystem::path& path, Walk& state);

struct Walk {
    std::string foldedQuery;
    std::int64_t maximumVisited = 0;
    std::int64_t limit = 0;
    std::int64_t visited = 0;
    std::vector<std::filesystem::path> results;
    bool done = false;
};

// The names in the folder open as `folder`, in byte order.
std::vector<std::string> sortedNames(int folder) {
    std::vector<std::string> names;
    // Reopening "." gives the stream an fd of its own: closedir closes that one, and `folder`
    // stays open for the openat calls on its children.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return names;
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        if (entry->d_name[0] != '.') {  // ".", ".." and hidden names
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// Walks the folder open as `folder`, and closes it.
void walk(int folder, const std::filesystem::path& path, Walk& state) {
    walkNames(folder, path, state);
    ::close(folder);
}

void walkNames(int folder, const std::filesystem::path& path, Walk& state) {
    for (const std::string& name : sortedNames(folder)) {
        // Tested before counting: with maximumVisited 3 the third name is still looked at and the
        // fourth sets done. A limit of 0 stops at the first name.
        if (state.visited + 1 > state.maximumVisited ||
            static_cast<std::int64_t>(state.results.size()) >= state.limit) {
            state.done = true;
            return;
        }
        ++state.visited;
        if (containsFolded(name, state.foldedQuery)) {
            state.results.push_back(path / name);
        }
        if (isPackageName(name)) {
            continue;
        }
        // The kernel refuses links and plain files in the open itself, so no earlier type check
        // can be out of date by the time the folder is entered.
        const int child = ::openat(folder, name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (child < 0) {
            continue;  // a file, a link, or a folder that can't be read
        }
        walk(child, path / name, state);
        if (state.done) {
            return;
        }
    }
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> NameWalkFileSearch::search(
    const std::string& query, const std::vector<std::filesystem::path>& folders, bool,
    std::int64_t limit) {
    Walk state;
    state.foldedQuery = foldedForMatching(query);
    state.maximumVisited = maximumVisited_;
    state.limit = limit;
    for (const std::filesystem::path& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        walk(fd, folder, state);
        if (state.done) {
            break;
        }
    }
    return std::move(state.results);
}

}  // namespace orvell::files

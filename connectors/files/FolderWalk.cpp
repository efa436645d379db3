/*
 * Visits everything beneath the given folders by recursion over open descriptors. walkFolders
 * opens each starting folder and hands it to Walker::walk, which lists the children through
 * sortedChildren, shows each to the visitor and then descends. Each level owns its descriptor and
 * closes it, so one stays open for each level of depth.
 */
#include "connectors/files/FolderWalk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "connectors/files/FilePackages.hpp"

namespace orvell::files {

namespace {

struct Child {
    std::string name;
    unsigned char type;
};

// The children of the folder open as `folder`, in byte order, without dot-names; closes `folder`.
std::vector<Child> sortedChildren(int folder) {
    std::vector<Child> children;
    // On success the stream owns the descriptor and closedir closes it; on failure it must be
    // closed here.
    DIR* stream = ::fdopendir(folder);
    if (stream == nullptr) {
        ::close(folder);
        return children;
    }
    while (const dirent* entry = ::readdir(stream)) {
        if (entry->d_name[0] != '.') {  // ".", ".." and hidden names
            children.push_back(Child{entry->d_name, entry->d_type});
        }
    }
    ::closedir(stream);
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    return children;
}

class Walker {
public:
    explicit Walker(const std::function<bool(const WalkEntry&)>& visit) : visit_(visit) {}

    // Walks the folder open as `folder` (owned); false once the visitor ended the walk.
    bool walk(int folder, const std::filesystem::path& path) {
        // closedir closes the descriptor it was given, so a duplicate is listed and `folder` stays
        // open for the visitor and for openat. If dup fails, the folder counts as having no
        // children.
        const int reader = ::dup(folder);
        std::vector<Child> children = sortedChildren(reader < 0 ? -1 : reader);
        bool goOn = true;
        for (const Child& child : children) {
            if (!visit_(WalkEntry{folder, child.name, path, child.type})) {
                goOn = false;
                break;
            }
            // An entry of unknown type is tried as well; O_DIRECTORY makes the open fail if it is
            // no folder.
            if ((child.type != DT_DIR && child.type != DT_UNKNOWN) || isPackageName(child.name)) {
                continue;
            }
            const int sub = ::openat(folder, child.name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (sub < 0) {
                continue;  // a file, a link, or a folder that can't be read
            }
            if (!walk(sub, path / child.name)) {
                // The false passes up through every level, and each still closes its own folder.
                goOn = false;
                break;
            }
        }
        ::close(folder);
        return goOn;
    }

private:
    // Only a reference, so the visitor must outlive the Walker.
    const std::function<bool(const WalkEntry&)>& visit_;
};

}  // namespace

void walkFolders(const std::vector<std::filesystem::path>& folders,
                 const std::function<bool(const WalkEntry&)>& visit) {
    Walker walker(visit);
    for (const std::filesystem::path& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        if (!walker.walk(fd, folder)) {
            return;
        }
    }
}

}  // namespace orvell::files

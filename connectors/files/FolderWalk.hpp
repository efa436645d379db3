#pragma once

// The walk both search engines make over the shared folders: depth first, each folder's children
// in byte order, names beginning with "." skipped, through folder fds opened without following
// links, never into packages (a package itself is visited). Folders that can't be read are
// skipped. The visitor sees every entry before the walk goes into it, and can stop the walk.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvell::files {

struct WalkEntry {
    int folder;                               // the folder that holds it, open for reading
    const std::string& name;                  // its name in that folder
    const std::filesystem::path& folderPath;  // the folder's location as the walk reached it
    unsigned char type;                       // the dirent type (DT_REG, DT_DIR, DT_UNKNOWN, …)
};

// Visits the entries beneath each folder in turn; the visitor answers false to end the walk.
void walkFolders(const std::vector<std::filesystem::path>& folders,
                 const std::function<bool(const WalkEntry&)>& visit);

}  // namespace orvell::files

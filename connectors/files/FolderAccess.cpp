/*
 * Opens the folder and closes it at once, so the answer is the system's own at that moment, not
 * worked out from mode bits.
 */
#include "connectors/files/FolderAccess.hpp"

#include <dirent.h>

#include <cerrno>

namespace orvell::files::FolderAccess {

PermissionStatus probe(const std::filesystem::path& folder) {
    DIR* stream = ::opendir(folder.c_str());
    if (stream != nullptr) {
        ::closedir(stream);
        return PermissionStatus::granted;
    }
    return errno == EPERM || errno == EACCES ? PermissionStatus::denied : PermissionStatus::unknown;
}

}  // namespace orvell::files::FolderAccess

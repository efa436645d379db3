/*
 * Makes folder ids and the first-run state, and finds stored folders by id. `setStatus` uses the
 * same lookup, so it changes the stored record in place.
 */
#include "connectors/files/FilesConnectorState.hpp"

#include "connectors/files/SharedFolders.hpp"
#include "platform/crypto/SecureRandom.hpp"

namespace orvell::files {

std::string SharedFolderRecord::newId() {
    return "folder_" + hexLowercase(randomBytes(16));
}

FilesConnectorState FilesConnectorState::fresh(const std::filesystem::path& home) {
    return FilesConnectorState{SharedFolders::suggestions(home), {}, {}};
}

// The pointer leads into `folders`, so adding or removing records can leave it dangling.
SharedFolderRecord* FilesConnectorState::folder(std::string_view folderId) {
    for (SharedFolderRecord& record : folders) {
        if (record.folderId == folderId) {
            return &record;
        }
    }
    return nullptr;
}

const SharedFolderRecord* FilesConnectorState::folder(std::string_view folderId) const {
    // The other overload only searches, so the cast changes nothing and the result is const again.
    return const_cast<FilesConnectorState*>(this)->folder(folderId);
}

void FilesConnectorState::setStatus(PermissionStatus status, std::string_view folderId) {
    if (SharedFolderRecord* record = folder(folderId)) {
        record->status =
            status == PermissionStatus::unknown ? PermissionStatus::notDetermined : status;
    }
}

}  // namespace orvell::files

/*
 * Decides folder visibility by testing exclusions before grants, so a hidden folder stays
 * invisible even when folderIds names it or the mode is all.
 */
#include "kit/protocol/policy/NotesRules.hpp"

#include "kit/protocol/policy/CanonicalText.hpp"

namespace orvell {

bool NotesRules::allowsSeeing(std::string_view folderId, bool shared) const {
    if (containsCanonically(hiddenFolderIds, folderId)) {
        return false;
    }
    if (shared && hideShared) {
        return false;
    }
    if (folders.mode == NotesFoldersMode::all) {
        return true;
    }
    // In chosen mode an empty folderIds shows no folder.
    return containsCanonically(folders.folderIds, folderId);
}

bool NotesRules::allowsChanging(std::string_view folderId) const {
    return containsCanonically(changeFolderIds, folderId);
}

}  // namespace orvell

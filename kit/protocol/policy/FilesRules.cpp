/*
 * Answers folder questions by canonical text match; changing needs the folder in both lists, so an
 * entry in changeFolderIds alone grants nothing.
 */
#include "kit/protocol/policy/FilesRules.hpp"

#include "kit/protocol/policy/CanonicalText.hpp"

namespace orvell {

bool FilesRules::allowsSeeing(std::string_view folderId) const {
    return containsCanonically(folderIds, folderId);
}

bool FilesRules::allowsChanging(std::string_view folderId) const {
    return allowsSeeing(folderId) && containsCanonically(changeFolderIds, folderId);
}

}  // namespace orvell

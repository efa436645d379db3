/*
 * Decides list access by canonical match, testing hiddenListIds first; changing also requires
 * seeing, so hiding a list blocks changes even when changeListIds names it.
 */
#include "kit/protocol/policy/RemindersRules.hpp"

#include "kit/protocol/policy/CanonicalText.hpp"

namespace orvell {

bool RemindersRules::allowsSeeing(std::string_view listId) const {
    if (containsCanonically(hiddenListIds, listId)) {
        return false;
    }
    return lists.mode == RemindersListsMode::all || containsCanonically(lists.listIds, listId);
}

bool RemindersRules::allowsChanging(std::string_view listId) const {
    return allowsSeeing(listId) && containsCanonically(changeListIds, listId);
}

}  // namespace orvell

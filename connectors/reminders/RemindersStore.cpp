/*
 * Builds the store's errors, each a kind with a readable description; only saveFailed also keeps
 * the store's reason apart, so callers can read it without the surrounding sentence.
 */
#include "connectors/reminders/RemindersStore.hpp"

namespace orvell::reminders {

RemindersStoreError RemindersStoreError::saveFailed(const std::string& message) {
    return {Kind::saveFailed, message, "Reminders couldn't save the change: " + message};
}

RemindersStoreError RemindersStoreError::notAuthorized() {
    return {Kind::notAuthorized, {}, "Orvell Reminders doesn't have full access to Reminders."};
}

RemindersStoreError RemindersStoreError::notFound() {
    return {Kind::notFound, {}, "No such reminder."};
}

RemindersStoreError RemindersStoreError::listNotFound() {
    return {Kind::listNotFound, {}, "No such reminders list."};
}

}  // namespace orvell::reminders

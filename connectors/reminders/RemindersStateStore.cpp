/*
 * Ties the cached state store to the connector's state: the base class gets the file path, if
 * there is one, and a function that makes fresh state.
 */
#include "connectors/reminders/RemindersStateStore.hpp"

#include "platform/files/ApplicationSupport.hpp"

namespace orvell::reminders {

RemindersStateStore::RemindersStateStore(std::optional<std::filesystem::path> url)
    : CachedStateStore<RemindersConnectorState>(std::move(url),
                                                [] { return RemindersConnectorState::fresh(); }) {}

std::filesystem::path RemindersStateStore::defaultURL() {
    return applicationSupportFolder() / "Orvell Reminders" / "connector-state.json";
}

}  // namespace orvell::reminders

/*
 * Hands the cached base class the path and a maker of fresh state, and builds the default path;
 * reading, caching and writing stay in the base.
 */
#include "connectors/notes/NotesStateStore.hpp"

#include "platform/files/ApplicationSupport.hpp"

namespace orvell::notes {

NotesStateStore::NotesStateStore(std::optional<std::filesystem::path> url)
    : CachedStateStore<NotesConnectorState>(std::move(url),
                                            [] { return NotesConnectorState::fresh(); }) {}

std::filesystem::path NotesStateStore::defaultURL() {
    return applicationSupportFolder() / "Orvell Notes" / "connector-state.json";
}

}  // namespace orvell::notes

/*
 * Ties the cached store to the Photos connector's state, with PhotosConnectorState::fresh as its
 * source of new state, and names the default file.
 */
#include "connectors/photos/PhotosStateStore.hpp"

#include "platform/files/ApplicationSupport.hpp"

namespace orvell::photos {

PhotosStateStore::PhotosStateStore(std::optional<std::filesystem::path> url)
    : CachedStateStore<PhotosConnectorState>(std::move(url), &PhotosConnectorState::fresh) {}

std::filesystem::path PhotosStateStore::defaultURL() {
    return applicationSupportFolder() / "Orvell Photos" / "connector-state.json";
}

}  // namespace orvell::photos

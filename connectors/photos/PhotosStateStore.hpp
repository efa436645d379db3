#pragma once

// The Photos connector's one store of its saved state (CachedStateStore): "connector-state.json"
// in the "Orvell Photos" folder of the data home. Read once when made; a missing or unreadable
// file starts from a fresh state with a new identifier key. Safe from any thread; not re-entrant.

#include <filesystem>
#include <optional>

#include "connectors/photos/PhotosConnectorState.hpp"
#include "platform/state/CachedStateStore.hpp"

namespace orvell::photos {

class PhotosStateStore : public CachedStateStore<PhotosConnectorState> {
public:
    // `url` none: memory only.
    explicit PhotosStateStore(std::optional<std::filesystem::path> url);

    // applicationSupportFolder() / "Orvell Photos" / "connector-state.json".
    static std::filesystem::path defaultURL();
};

}  // namespace orvell::photos

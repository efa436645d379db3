#pragma once

// The Browser connector's saved state (CachedStateStore): "connector-state.json" in the
// "Orvell Browser" folder of the data home. Read once when made; a missing or unreadable file
// starts with no policies and no actions. Safe from any thread; its lock is the only guard.

#include <filesystem>
#include <optional>

#include "connectors/browser/BrowserConnectorState.hpp"
#include "platform/state/CachedStateStore.hpp"

namespace orvell::browser {

class BrowserStateStore : public CachedStateStore<BrowserConnectorState> {
public:
    // `url` none: memory only.
    explicit BrowserStateStore(std::optional<std::filesystem::path> url);

    // applicationSupportFolder() / "Orvell Browser" / "connector-state.json".
    static std::filesystem::path defaultURL();
};

}  // namespace orvell::browser

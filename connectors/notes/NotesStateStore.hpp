#pragma once

// The Notes connector's one store of its saved state (CachedStateStore): read once when made; a
// missing or unreadable file gives a fresh state (a new identifier key) that reaches the disk with
// the first update. Every update rewrites the whole file, changed or not; a failed write keeps the
// change in memory for the next one. Nothing here logs the state: it holds the key.

#include <filesystem>
#include <optional>

#include "connectors/notes/NotesConnectorState.hpp"
#include "platform/state/CachedStateStore.hpp"

namespace orvell::notes {

class NotesStateStore : public CachedStateStore<NotesConnectorState> {
public:
    // `url` none: memory only.
    explicit NotesStateStore(std::optional<std::filesystem::path> url);

    // applicationSupportFolder() / "Orvell Notes" / "connector-state.json".
    static std::filesystem::path defaultURL();
};

}  // namespace orvell::notes

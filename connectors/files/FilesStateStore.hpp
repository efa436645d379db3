#pragma once

// The Files connector's one store of its saved state (CachedStateStore): "connector-state.json"
// in the "Orvell Files" folder of the data home, which also holds the earlier versions of changed
// files. Read once when made; a missing or unreadable file starts from the three suggested
// folders of the home folder. Shared by the connector's two queues; its lock is the only guard.

#include <filesystem>
#include <optional>

#include "connectors/files/FilesConnectorState.hpp"
#include "platform/state/CachedStateStore.hpp"

namespace orvell::files {

class FilesStateStore : public CachedStateStore<FilesConnectorState> {
public:
    // `url` none: memory only. `home` only shapes a fresh state.
    FilesStateStore(std::optional<std::filesystem::path> url, const std::filesystem::path& home);

    // applicationSupportFolder() / "Orvell Files".
    static std::filesystem::path supportDirectory();
    // supportDirectory() / "connector-state.json".
    static std::filesystem::path defaultURL();
};

}  // namespace orvell::files

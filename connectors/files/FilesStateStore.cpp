/*
 * Names the place of the saved state and gives the cached store its maker of a fresh one.
 */
#include "connectors/files/FilesStateStore.hpp"

#include "platform/files/ApplicationSupport.hpp"

namespace orvell::files {

// The maker holds `home` by reference, so it may run only during construction.
FilesStateStore::FilesStateStore(std::optional<std::filesystem::path> url,
                                 const std::filesystem::path& home)
    : CachedStateStore<FilesConnectorState>(std::move(url),
                                            [&home] { return FilesConnectorState::fresh(home); }) {}

std::filesystem::path FilesStateStore::supportDirectory() {
    return applicationSupportFolder() / "Orvell Files";
}

std::filesystem::path FilesStateStore::defaultURL() {
    return supportDirectory() / "connector-state.json";
}

}  // namespace orvell::files

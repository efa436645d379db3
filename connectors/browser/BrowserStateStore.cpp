/*
 * Ties the general cached store to BrowserConnectorState by handing the base class the path and
 * `fresh`, and names the default file.
 */
#include "connectors/browser/BrowserStateStore.hpp"

#include "platform/files/ApplicationSupport.hpp"

namespace orvell::browser {

BrowserStateStore::BrowserStateStore(std::optional<std::filesystem::path> url)
    : CachedStateStore<BrowserConnectorState>(std::move(url), &BrowserConnectorState::fresh) {}

std::filesystem::path BrowserStateStore::defaultURL() {
    return applicationSupportFolder() / "Orvell Browser" / "connector-state.json";
}

}  // namespace orvell::browser

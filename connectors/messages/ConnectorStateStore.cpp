/*
 * Loads the connector's state once at construction and serves copies of it from memory. Each save
 * encodes the whole cached state and hands the text to the state file writer.
 */
#include "connectors/messages/ConnectorStateStore.hpp"

#include <optional>
#include <string>

#include "kit/protocol/json/JsonErrors.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/state/CachedStateStore.hpp"

namespace orvell::messages {

namespace {

ConnectorState load(const std::filesystem::path& url) {
    if (const auto bytes = readStateFile(url)) {
        try {
            return decodeJson<ConnectorState>(*bytes);
        } catch (const JsonReadError&) {
        }
    }
    // Changes every chat identifier, since the new key is random.
    return ConnectorState::fresh();
}

}  // namespace

std::filesystem::path ConnectorStateStore::defaultURL() {
    return applicationSupportFolder() / "Orvell Messages" / "connector-state.json";
}

// `url_` is declared before `cached_`, so `load` gets an initialised path.
ConnectorStateStore::ConnectorStateStore(std::filesystem::path url)
    : url_(std::move(url)), cached_(load(url_)) {}

ConnectorState ConnectorStateStore::state() const {
    std::lock_guard lock(mutex_);
    return cached_;
}

void ConnectorStateStore::save() {
    std::string text;
    try {
        text = encodeJson(cached_);
    } catch (const JsonWriteError&) {
        // The file keeps its last content, since nothing has been written yet.
        return;
    }
    // Kept in memory when the write fails; the next save tries again.
    writeStateFile(url_, text);
}

}  // namespace orvell::messages

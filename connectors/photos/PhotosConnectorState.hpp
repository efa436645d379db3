#pragma once

// PhotosConnectorState: everything the Photos connector keeps across restarts, saved whole as
// "connector-state.json" (PhotosStateStore).
//
// JSON form: {"identifierKey": <standard Base64>, "policies": <HeldPolicyBook>,
// "createdAlbums": {"<agentId>": [<album local identifier>...]}, "changeToken": <standard Base64>,
// "outbox": [<EventFrame>...], "changeLog": {"<agentId>": [<ms since 1970>...]}}.
// Only "identifierKey" is required, and it must hold exactly 32 bytes: a shorter key would make
// ids easy to forge, so such a file does not read. "changeToken" is left out when there is none.
// An "outbox" that does not read is taken as empty; any other key that does not read makes the
// whole file unreadable.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/policy/HeldPolicyBook.hpp"
#include "kit/protocol/policy/PhotosRules.hpp"
#include "platform/crypto/Bytes.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::photos {

struct PhotosConnectorState {
    Bytes identifierKey;
    HeldPolicyBook<PhotosRules> policies;
    // Per calling app: the local identifiers of the albums it created.
    std::map<std::string, std::vector<std::string>> createdAlbums;
    std::optional<Bytes> changeToken;
    std::vector<EventFrame> outbox;  // oldest first
    StampLists changeLog;

    static constexpr std::size_t maximumOutbox = 500;
    static constexpr std::size_t identifierKeyLength = 32;

    // A new random identifier key and nothing else. Without random bytes the connector cannot
    // run: the process stops.
    static PhotosConnectorState fresh();

    bool operator==(const PhotosConnectorState&) const = default;
};

}  // namespace orvell::photos

namespace orvell {

template <>
struct JsonCodec<photos::PhotosConnectorState> {
    static photos::PhotosConnectorState read(const JSONValue& value, const JsonPath& path);
    static JSONValue write(const photos::PhotosConnectorState& state);
};

}  // namespace orvell

#pragma once

// ConnectorState: everything the Messages connector keeps across restarts, saved whole as
// "connector-state.json": the key of its chat identifiers, the policy book, the send history,
// the event cursors and the messages it sent. Not the shared readiness enumeration of the same
// name (orvell::ConnectorState).
//
// JSON form: {"chatIdKey": <standard Base64>, "policies": <PolicyBook>, "rateLimiter":
// <SendRateLimiter>, "lastScannedRowID": <integer>, "lastAcknowledgedEventId": <string>,
// "sentMessageGUIDs": [<string>...]}; the two cursors are left out when unset, every other key is
// required. A file whose key is not padded standard Base64 does not read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connectors/messages/PolicyBook.hpp"
#include "connectors/messages/SendRateLimiter.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "platform/crypto/Bytes.hpp"

namespace orvell::messages {

struct ConnectorState {
    Bytes chatIdKey;
    PolicyBook policies;
    SendRateLimiter rateLimiter;
    std::optional<std::int64_t> lastScannedRowID;
    std::optional<std::string> lastAcknowledgedEventId;
    std::vector<std::string> sentMessageGUIDs;  // oldest first

    // How many sent GUIDs the send flow keeps.
    static constexpr std::size_t maximumRememberedSends = 500;
    static constexpr std::size_t chatIdKeyLength = 32;

    // A new state with a new random key and nothing else. Without random bytes the connector
    // cannot run: the process stops.
    static ConnectorState fresh();

    bool operator==(const ConnectorState&) const = default;
};

}  // namespace orvell::messages

namespace orvell {

template <>
struct JsonCodec<messages::ConnectorState> {
    static messages::ConnectorState read(const JSONValue& value, const JsonPath& path);
    static JSONValue write(const messages::ConnectorState& state);
};

}  // namespace orvell

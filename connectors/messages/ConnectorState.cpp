/*
 * Creates the connector's state and converts it to and from JSON. A new state begins with a random
 * key; a saved one is rebuilt member by member, and the first member that does not fit ends the
 * read with an exception, so no half-read state gets out. Writing mirrors reading, with unset
 * cursors left out.
 */
#include "connectors/messages/ConnectorState.hpp"

#include <cstdlib>
#include <exception>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::messages {

ConnectorState ConnectorState::fresh() {
    ConnectorState state;
    try {
        state.chatIdKey = randomBytes(chatIdKeyLength);
    } catch (const std::exception&) {
        Logger(std::string(OrvellIdentity::messagesBundleIdentifier), "state")
            .fault("No random bytes for the chat identifier key; stopping");
        // Going on would leave the key empty, and anyone who knows a GUID could then compute its
        // identifier.
        std::abort();
    }
    return state;
}

}  // namespace orvell::messages

namespace orvell {

namespace {

// Looks up a member that must be there. `throwMissingKey` has to throw, since `value` is
// dereferenced right after.
template <class T>
T required(const JSONObject& object, std::string_view key, const JsonPath& path) {
    const JSONValue* value = object.find(key);
    if (value == nullptr) {
        json_detail::throwMissingKey(path.key(key));
    }
    return fromJson<T>(*value, path.key(key));
}

template <class T>
std::optional<T> optional(const JSONObject& object, std::string_view key, const JsonPath& path) {
    const JSONValue* value = object.find(key);
    // Absent and null both mean unset; a value of the wrong type still reaches `fromJson`.
    if (value == nullptr || value->isNull()) {
        return std::nullopt;
    }
    return fromJson<T>(*value, path.key(key));
}

}  // namespace

messages::ConnectorState JsonCodec<messages::ConnectorState>::read(const JSONValue& value,
                                                                   const JsonPath& path) {
    const JSONObject& object = json_detail::requireObject(value, path);
    messages::ConnectorState state;
    const auto key = base64Decode(required<std::string>(object, "chatIdKey", path));
    if (!key) {
        // `load` in ConnectorStateStore.cpp catches this error and starts from a fresh state with
        // a new key.
        throw JsonReadError(path.key("chatIdKey"), "expected standard Base64");
    }
    state.chatIdKey = *key;
    state.policies = required<messages::PolicyBook>(object, "policies", path);
    state.rateLimiter = required<messages::SendRateLimiter>(object, "rateLimiter", path);
    state.lastScannedRowID = optional<std::int64_t>(object, "lastScannedRowID", path);
    state.lastAcknowledgedEventId = optional<std::string>(object, "lastAcknowledgedEventId", path);
    state.sentMessageGUIDs = required<std::vector<std::string>>(object, "sentMessageGUIDs", path);
    return state;
}

JSONValue JsonCodec<messages::ConnectorState>::write(const messages::ConnectorState& state) {
    JSONObject::Storage members{
        {"chatIdKey", JSONValue(base64Encode(state.chatIdKey))},
        {"policies", toJson(state.policies)},
        {"rateLimiter", toJson(state.rateLimiter)},
        {"sentMessageGUIDs", toJson(state.sentMessageGUIDs)},
    };
    // An unset cursor must be absent, not zero: reading would turn a 0 into a set cursor.
    if (state.lastScannedRowID) {
        members.emplace_back("lastScannedRowID", toJson(*state.lastScannedRowID));
    }
    if (state.lastAcknowledgedEventId) {
        members.emplace_back("lastAcknowledgedEventId", toJson(*state.lastAcknowledgedEventId));
    }
    return JSONValue(JSONObject::fromMembers(std::move(members)));
}

}  // namespace orvell

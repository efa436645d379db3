/*
 * Builds the connector's first saved state and turns a state into JSON and back. A new state gets
 * a random key; after that the key travels through write and read as Base64 and must come back at
 * its full length. read fills a default state member by member, so what is absent from the JSON
 * keeps its default, while a bad value ends the read with an exception, the outbox excepted. Keep
 * the member names in read and write the same, or saved data is lost on the next start.
 */
#include "connectors/photos/PhotosConnectorState.hpp"

#include <cstdlib>
#include <exception>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::photos {

PhotosConnectorState PhotosConnectorState::fresh() {
    PhotosConnectorState state;
    try {
        state.identifierKey = randomBytes(identifierKeyLength);
    } catch (const std::exception&) {
        Logger(std::string(OrvellIdentity::photosBundleIdentifier), "state")
            .fault("No random bytes for the identifier key; stopping");
        std::abort();
    }
    return state;
}

}  // namespace orvell::photos

namespace orvell {

namespace {

// An absent key and an explicit null both give a default T. A value that is there but has the
// wrong form fails inside fromJson, which gets the path extended by the key.
template <class T>
T whenPresent(const JSONObject& object, std::string_view key, const JsonPath& path) {
    const JSONValue* value = object.find(key);
    if (value == nullptr || value->isNull()) {
        return T{};
    }
    return fromJson<T>(*value, path.key(key));
}

Bytes readBase64(const JSONValue& value, const JsonPath& path) {
    const std::optional<Bytes> bytes = base64Decode(json_detail::requireString(value, path));
    if (!bytes) {
        throw JsonReadError(path, "expected standard Base64");
    }
    return *bytes;
}

}  // namespace

photos::PhotosConnectorState JsonCodec<photos::PhotosConnectorState>::read(const JSONValue& value,
                                                                           const JsonPath& path) {
    const JSONObject& object = json_detail::requireObject(value, path);
    photos::PhotosConnectorState state;

    // Just an absent key counts as missing here. A null goes on to readBase64 and is left to its
    // string check.
    const JSONValue* key = object.find("identifierKey");
    if (key == nullptr) {
        json_detail::throwMissingKey(path.key("identifierKey"));
    }
    state.identifierKey = readBase64(*key, path.key("identifierKey"));
    // The length is checked on the decoded bytes, not on the text: 32 bytes take 44 characters of
    // padded Base64.
    if (state.identifierKey.size() != photos::PhotosConnectorState::identifierKeyLength) {
        throw JsonReadError(path.key("identifierKey"), "expected 32 bytes");
    }
    state.policies = whenPresent<HeldPolicyBook<PhotosRules>>(object, "policies", path);
    state.createdAlbums =
        whenPresent<std::map<std::string, std::vector<std::string>>>(object, "createdAlbums", path);
    // An empty changeToken has a meaning of its own: the next scan for new photos takes a fresh
    // starting point and raises no events.
    if (const JSONValue* token = object.find("changeToken"); token != nullptr && !token->isNull()) {
        state.changeToken = readBase64(*token, path.key("changeToken"));
    }
    try {
        state.outbox = whenPresent<std::vector<EventFrame>>(object, "outbox", path);
    } catch (const JsonError&) {
        state.outbox.clear();  // events are replayed at best; the rest of the state matters more
    }
    state.changeLog = whenPresent<StampLists>(object, "changeLog", path);
    return state;
}

// Empty policies, albums, outbox and change log are still written; changeToken is the one
// conditional member.
JSONValue JsonCodec<photos::PhotosConnectorState>::write(
    const photos::PhotosConnectorState& state) {
    JSONObject::Storage members{
        {"identifierKey", JSONValue(base64Encode(state.identifierKey))},
        {"policies", toJson(state.policies)},
        {"createdAlbums", toJson(state.createdAlbums)},
    };
    if (state.changeToken) {
        members.emplace_back("changeToken", JSONValue(base64Encode(*state.changeToken)));
    }
    members.emplace_back("outbox", toJson(state.outbox));
    members.emplace_back("changeLog", toJson(state.changeLog));
    return JSONValue(JSONObject::fromMembers(std::move(members)));
}

}  // namespace orvell

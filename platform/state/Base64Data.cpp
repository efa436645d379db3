/*
 * Bridges raw bytes and JSON text; text the decoder refuses raises JsonReadError with its path, so
 * damaged data is not taken for empty bytes.
 */
#include "platform/state/Base64Data.hpp"

#include "platform/crypto/Base64.hpp"

namespace orvell {

Base64Data JsonCodec<Base64Data>::read(const JSONValue& value, const JsonPath& path) {
    std::optional<Bytes> bytes = base64Decode(json_detail::requireString(value, path));
    if (!bytes) {
        throw JsonReadError(path, "expected Base64 text");
    }
    return Base64Data{std::move(*bytes)};
}

JSONValue JsonCodec<Base64Data>::write(const Base64Data& data) {
    return JSONValue(base64Encode(data.bytes));
}

}  // namespace orvell

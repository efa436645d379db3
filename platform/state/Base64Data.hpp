#pragma once

// Bytes inside a saved state record (a folder bookmark, an identifier key), written in JSON as
// standard Base64 text with "=" fill. A text that is not such Base64 does not read.

#include "kit/protocol/json/JsonRecord.hpp"
#include "platform/crypto/Bytes.hpp"

namespace orvell {

struct Base64Data {
    Bytes bytes;

    bool operator==(const Base64Data&) const = default;
};

template <>
struct JsonCodec<Base64Data> {
    static Base64Data read(const JSONValue& value, const JsonPath& path);
    static JSONValue write(const Base64Data& data);
};

}  // namespace orvell

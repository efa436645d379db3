#pragma once

// The one JSON encoding of the records that cross the connection between the application and a
// connector agent: compact JSON with sorted keys (nested ones too) and "/" written as "\/".
//
// Encoding never fails: a value that can't be written becomes the two bytes {}, which the
// receiver then fails to read or answers with its fallback. Decoding throws JsonReadError for
// anything that isn't the record, never anything else.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

class ConnectorPayload {
public:
    ConnectorPayload() = delete;

    // The payload of a value that can't be written, and the answer of connectors that have no
    // local settings.
    static constexpr std::string_view emptyObject = "{}";

    // The id and failure of the result that answers a call whose payload doesn't read.
    static constexpr std::string_view undecodableCallId = "unknown";
    static constexpr std::string_view undecodableCallMessage = "The call didn't decode.";

    // The bytes of the value's JSON text; {} when it can't be written.
    template <class T>
    static std::string encode(const T& value) {
        try {
            return writeJson(toJson(value), JsonStyle{.escapeSlashes = true});
        } catch (const std::exception&) {
            return std::string(emptyObject);
        }
    }

    // The record the bytes hold; throws JsonReadError.
    template <class T>
    static T decode(std::string_view data) {
        return decodeJson<T>(data);
    }

    // The record the bytes hold, or none: for one-way messages, which drop what doesn't read.
    template <class T>
    static std::optional<T> decodeIfValid(std::string_view data) {
        try {
            return decodeJson<T>(data);
        } catch (const JsonReadError&) {
            return std::nullopt;
        }
    }

    // The answer to a call whose payload doesn't read: id "unknown", INVALID_ARGUMENT
    // "The call didn't decode.".
    static ResultFrame undecodableCallResult();
};

}  // namespace orvell

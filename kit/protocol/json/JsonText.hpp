#pragma once

// Turning JSON text into a JSONValue and back.
//
// Reading refuses anything that is not one well-formed JSON value in UTF-8, and nesting deeper
// than kJsonMaxDepth, with a JsonReadError. Writing always sorts object keys and never adds
// whitespace (unless pretty); it fails with a JsonWriteError on a NaN or infinite number, a text
// that is not UTF-8, or nesting deeper than kJsonMaxDepth.

#include <string>
#include <string_view>

#include "kit/protocol/json/JSONValue.hpp"

namespace orvell {

struct JsonStyle {
    // Write "/" as "\/" (the XPC and bridge payloads); device frames leave it as "/".
    bool escapeSlashes = false;
    // Two-space indentation, one member or element per line.
    bool pretty = false;
};

JSONValue readJson(std::string_view text);
std::string writeJson(const JSONValue& value, JsonStyle style = {});

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, for names and texts that
// come from outside and must be shown rather than refused.
std::string repairUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

}  // namespace orvell

/*
 * Holds the kind checks, integer conversion and throws that the codec templates share. Each read
 * helper puts the caller's path into the JsonReadError it throws.
 */
#include "kit/protocol/json/JsonRecord.hpp"

#include <cmath>

namespace orvell::json_detail {

void throwWrongKind(const JsonPath& path, std::string_view expected) {
    throw JsonReadError(path, "expected " + std::string(expected));
}

void throwMissingKey(const JsonPath& path) {
    throw JsonReadError(path, "the key is missing");
}

void throwUnknownValue(const JsonPath& path) {
    throw JsonReadError(path, "the text is not one of the known values");
}

void throwOutOfRange(const JsonPath& path) {
    throw JsonReadError(path, "the integer is out of range");
}

std::int64_t readInt64(const JSONValue& value, const JsonPath& path) {
    const JSONNumber* n = value.ifNumber();
    if (n == nullptr) {
        throwWrongKind(path, "an integer");
    }
    // The exact integer goes first because doubles skip some integers above 2^53: 9007199254740993
    // would come back as 9007199254740992.
    if (n->hasExactInteger()) {
        return n->exact;
    }
    const double d = n->value;
    // NaN and infinities fail here as well, so 5.0 passes and 5.5 does not.
    if (!std::isfinite(d) || std::trunc(d) != d) {
        throw JsonReadError(path, "expected an integer, found a fraction");
    }
    // [-2^63, 2^63): both bounds are exact doubles.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        throwOutOfRange(path);
    }
    // The range check must come first, since casting a double that does not fit is undefined
    // behaviour.
    return static_cast<std::int64_t>(d);
}

// The returned reference points into the value, so it must not outlive it.
const JSONObject& requireObject(const JSONValue& value, const JsonPath& path) {
    if (const JSONObject* o = value.ifObject()) {
        return *o;
    }
    throwWrongKind(path, "an object");
}

const JSONArray& requireArray(const JSONValue& value, const JsonPath& path) {
    if (const JSONArray* a = value.ifArray()) {
        return *a;
    }
    throwWrongKind(path, "an array");
}

const std::string& requireString(const JSONValue& value, const JsonPath& path) {
    if (const std::string* s = value.ifString()) {
        return *s;
    }
    throwWrongKind(path, "a string");
}

JSONValue writeDouble(double value) {
    if (!std::isfinite(value)) {
        // The path starts empty because no position is known here; the enclosing codecs prepend
        // their keys and indexes as they rethrow.
        throw JsonWriteError("", "a number is NaN or infinite");
    }
    return JSONValue(value);
}

}  // namespace orvell::json_detail

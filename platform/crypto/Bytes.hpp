#pragma once

// Byte strings: keys, digests, sealed boxes, file contents. `Bytes` owns, `ByteView` borrows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvell {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text (UTF-8 stays UTF-8).
inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline Bytes toBytes(std::string_view text) {
    const ByteView view = asBytes(text);
    return Bytes(view.begin(), view.end());
}
inline std::string toText(ByteView bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Two lower-case hexadecimal digits per byte.
std::string hexLowercase(ByteView bytes);
// Pairs of hexadecimal digits (either case) to bytes; none for anything else.
std::optional<Bytes> fromHex(std::string_view text);

// Equality in time that depends on the lengths only, for comparing secrets and tags.
bool constantTimeEquals(ByteView a, ByteView b);

}  // namespace orvell

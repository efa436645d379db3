/*
 * Pulls one string out of raw archive bytes by finding a class name, a nearby plus sign, a length
 * and then the text. Each step checks its bounds first, and any failure gives no result rather
 * than trying a later candidate.
 */
#include "connectors/messages/TypedStreamScanner.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "kit/protocol/json/JsonText.hpp"

namespace orvell::messages {

std::optional<std::string> TypedStreamScanner::firstString(ByteView bytes) {
    constexpr std::string_view className = "NSString";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t found = text.find(className);
    if (found == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t n = bytes.size();
    const std::size_t start = found + className.size();
    // Cut to the end of the input, so the search for the plus sign (0x2B) cannot read past it.
    const std::size_t windowEnd = std::min(start + 16, n);
    std::size_t plus = start;
    while (plus < windowEnd && bytes[plus] != 0x2B) {
        ++plus;
    }
    if (plus >= windowEnd || plus + 1 >= n) {
        return std::nullopt;
    }
    const std::uint8_t marker = bytes[plus + 1];
    std::uint64_t length = 0;
    std::size_t first = 0;
    if (marker == 0x81) {
        if (plus + 4 > n) {
            return std::nullopt;
        }
        // Low byte first: 0x2C then 0x01 gives 44 + 256 = 300.
        length = std::uint64_t{bytes[plus + 2]} | (std::uint64_t{bytes[plus + 3]} << 8);
        first = plus + 4;
    } else if (marker == 0x82) {
        if (plus + 6 > n) {
            return std::nullopt;
        }
        // Runs from the last byte to the first, because the highest byte comes last.
        for (int i = 3; i >= 0; --i) {
            length = (length << 8) | bytes[plus + 2 + i];
        }
        first = plus + 6;
    } else if (marker >= 0x01 && marker <= 0x7F) {
        length = marker;
        first = plus + 2;
    } else {
        return std::nullopt;
    }
    // The checks above guarantee that first is at most n, so the subtraction cannot wrap. Adding
    // first to an untrusted length could.
    if (length == 0 || length > n - first) {
        return std::nullopt;
    }
    const std::string_view candidate = text.substr(first, length);
    if (!isValidUtf8(candidate)) {
        return std::nullopt;
    }
    return std::string(candidate);
}

}  // namespace orvell::messages

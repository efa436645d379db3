/*
 * Walks a text one code point at a time, copying ordinary characters and writing control
 * characters, direction marks and malformed bytes as visible escapes. Each pass removes the bytes
 * it handled, at least one, so the walk always ends.
 */
#include "platform/logging/TerminalText.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace orvell {

namespace {

struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// The code point at the start of `text` when it is valid UTF-8 (shortest form, no surrogates).
std::optional<Decoded> decode(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // Reads a byte without checking the size, so the text must not be empty; the loop in
    // terminalSafe sees to that.
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        return Decoded{lead, 1};
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // Leads C0 and C1 could only spell ASCII in two bytes, so they are refused here and the
        // overlong test below needs no two-byte case.
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // For E2 80 AE the value goes 0x2, 0x80, 0x202E.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    // Lead F4 can still reach 0x13FFFF, hence the upper limit.
    if (overlong || surrogate || value > 0x10FFFF) {
        return std::nullopt;
    }
    return Decoded{value, length};
}

bool isControl(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

std::string terminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char buffer[16];
    while (!text.empty()) {
        const std::optional<Decoded> decoded = decode(text);
        if (!decoded) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<std::uint8_t>(text[0]));
            out += buffer;
            // Drops only the bad byte, so C3 41 gives "\xc3" and then "A".
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = decoded->codePoint;
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x80 && isControl(c)) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
            out += buffer;
        } else if (isControl(c)) {
            std::snprintf(buffer, sizeof buffer, "\\u{%04x}", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out.append(text.substr(0, decoded->length));
        }
        text.remove_prefix(decoded->length);
    }
    return out;
}

}  // namespace orvell

/*
 * Turns bytes into hexadecimal text and back, and compares byte strings without stopping at the
 * first difference. The functions share no state and leave their inputs unchanged.
 */
#include "platform/crypto/Bytes.hpp"

namespace orvell {

std::string hexLowercase(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::optional<Bytes> fromHex(std::string_view text) {
    // An odd length leaves a digit without its partner. Empty text passes and gives empty bytes,
    // not none.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // The first digit is the high half: "7f" gives 7 << 4 | 15 = 127.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Gathers the differing bits of all positions; returning at the first mismatch would let the
    // timing show where it lies.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace orvell

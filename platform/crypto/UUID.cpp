/*
 * Makes random UUIDs and converts them to and from their 36-character text. Parsing and writing
 * share isHyphenPosition, so both follow the same layout, and the hexadecimal work is left to
 * fromHex and hexLowercase.
 */
#include "platform/crypto/UUID.hpp"

#include <algorithm>
#include <cctype>

#include "platform/crypto/Bytes.hpp"
#include "platform/crypto/SecureRandom.hpp"

namespace orvell {

namespace {

constexpr std::size_t kLength = 36;

bool isHyphenPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

UUID UUID::random() {
    UUID uuid;
    fillRandom(uuid.bytes);
    // The masks keep the remaining random bits: 0xff becomes 0x4f here and 0xbf in byte 8.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // variant 10
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != kLength) {
        return std::nullopt;
    }
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
        } else {
            digits.push_back(text[i]);
        }
    }
    // 36 characters less 4 hyphens leave 32 digits, so success gives exactly the 16 bytes that the
    // copy below needs. Version and variant are not checked.
    std::optional<Bytes> bytes = fromHex(digits);
    if (!bytes) {
        return std::nullopt;
    }
    UUID uuid;
    std::copy(bytes->begin(), bytes->end(), uuid.bytes.begin());
    return uuid;
}

std::string UUID::lowercaseString() const {
    const std::string digits = hexLowercase(bytes);
    std::string text;
    text.reserve(kLength);
    // d moves on only when a digit is written, so it runs through 32 digits while i covers 36
    // positions.
    for (std::size_t i = 0, d = 0; i < kLength; ++i) {
        text.push_back(isHyphenPosition(i) ? '-' : digits[d++]);
    }
    return text;
}

std::string UUID::uppercaseString() const {
    std::string text = lowercaseString();
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace orvell

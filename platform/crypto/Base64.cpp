/*
 * Converts between bytes and Base64 text in two alphabets that differ in their last two symbols.
 * Both encoders share encode, and both decoders filter the text by a 256-entry table before
 * decodeSymbols checks its shape and rebuilds the bytes. base64DecodedSize applies the standard
 * decoder's rules to counts alone, so a change to what base64Decode accepts must be made there
 * too. The tables are built at compile time and never change.
 */
#include "platform/crypto/Base64.hpp"

#include <array>
#include <cstdint>

namespace orvell {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both markers are negative, so a single "value < 0" test tells them from the alphabet values 0 to
// 63.
constexpr std::int8_t kNotInAlphabet = -1;
constexpr std::int8_t kFill = -2;

// The parameter type admits only arrays of 65 characters: 64 symbols and the terminating zero,
// which the loop leaves out. The unsigned char casts keep bytes above 127 from becoming negative
// indexes.
constexpr std::array<std::int8_t, 256> decodingTable(const char (&alphabet)[65]) {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) {
        entry = kNotInAlphabet;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    table[static_cast<unsigned char>('=')] = kFill;
    return table;
}

constexpr auto kStandardTable = decodingTable(kStandard);
constexpr auto kUrlSafeTable = decodingTable(kUrlSafe);

std::string encode(ByteView bytes, const char (&alphabet)[65], bool fill) {
    std::string text;
    // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Without
    // fill the text may end up shorter.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        text.push_back(alphabet[group >> 18 & 63]);
        text.push_back(alphabet[group >> 12 & 63]);
        text.push_back(alphabet[group >> 6 & 63]);
        text.push_back(alphabet[group & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, placed at the top of the group with zero bits below. The
        // single byte 0xff gives the values 63 and 48, which is "/w==" in the standard alphabet
        // with fill.
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{bytes[i + 1]} << 8;
        }
        text.push_back(alphabet[group >> 18 & 63]);
        text.push_back(alphabet[group >> 12 & 63]);
        if (rest == 2) {
            text.push_back(alphabet[group >> 6 & 63]);
        }
        if (fill) {
            text.append(rest == 1 ? "==" : "=");
        }
    }
    return text;
}

// Decodes symbols (alphabet values, then at most two fills at the end). With `fillRequired`,
// the count must be a multiple of 4; without, fill is optional but, when present, complete.
std::optional<Bytes> decodeSymbols(const std::string& symbols, bool fillRequired,
                                   const std::array<std::int8_t, 256>& table) {
    std::size_t dataCount = symbols.size();
    while (dataCount > 0 && table[static_cast<unsigned char>(symbols[dataCount - 1])] == kFill) {
        --dataCount;
    }
    const std::size_t fillCount = symbols.size() - dataCount;
    // A last group with one data symbol holds just 6 bits, too few for a byte, so no valid text
    // has it.
    if (fillCount > 2 || dataCount % 4 == 1) {
        return std::nullopt;
    }
    const bool filledToFour = symbols.size() % 4 == 0;
    if (fillRequired && !filledToFour) {
        return std::nullopt;
    }
    // Optional fill must still be complete: "QQ" and "QQ==" pass without fillRequired, while "QQ="
    // does not.
    if (fillCount > 0 && (!filledToFour || dataCount % 4 == 0)) {
        return std::nullopt;  // fill that does not complete the last group
    }

    Bytes bytes;
    bytes.reserve(dataCount / 4 * 3 + 2);
    // Bits collect at the low end of group, and a byte is taken once 8 or more are waiting. For
    // "QQ==" the two values 16 make 16 << 6 | 16 = 1040 with 12 bits, and 1040 >> 4 = 65 is the
    // one byte. The 4 bits left over are dropped. Older bits shift out of the unsigned group
    // without harm, as the 0xff mask keeps only the current byte.
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataCount; ++i) {
        const std::int8_t value = table[static_cast<unsigned char>(symbols[i])];
        if (value < 0) {
            return std::nullopt;  // a fill or a stranger in the middle
        }
        group = group << 6 | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(group >> bits & 0xff));
        }
    }
    return bytes;
}

}  // namespace

std::string base64Encode(ByteView bytes) {
    return encode(bytes, kStandard, true);
}

std::optional<std::size_t> base64DecodedSize(std::string_view text, Base64Decoding options) {
    // The same rules as decodeSymbols, over counts: data symbols, then at most two fills.
    std::size_t dataCount = 0;
    std::size_t fillCount = 0;
    for (char c : text) {
        const std::int8_t value = kStandardTable[static_cast<unsigned char>(c)];
        if (value == kNotInAlphabet) {
            if (!options.ignoreUnknownCharacters) {
                return std::nullopt;
            }
        } else if (value == kFill) {
            // Fills are counted apart from data, so any later data symbol shows that a fill stood
            // in the middle.
            ++fillCount;
        } else if (fillCount > 0) {
            return std::nullopt;  // a fill in the middle
        } else {
            ++dataCount;
        }
    }
    const std::size_t symbolCount = dataCount + fillCount;
    if (fillCount > 2 || dataCount % 4 == 1 || symbolCount % 4 != 0 ||
        (fillCount > 0 && dataCount % 4 == 0)) {
        return std::nullopt;
    }
    // Whole groups give 3 bytes each, and a last group of 2 or 3 data symbols gives 1 or 2. "QUI="
    // has 3 data symbols: 0 + 3 - 1 = 2 bytes.
    return dataCount / 4 * 3 + (dataCount % 4 == 0 ? 0 : dataCount % 4 - 1);
}

std::string base64UrlEncode(ByteView bytes) {
    return encode(bytes, kUrlSafe, false);
}

std::optional<Bytes> base64Decode(std::string_view text, Base64Decoding options) {
    std::string symbols;
    symbols.reserve(text.size());
    for (char c : text) {
        // Fills pass this filter because their marker differs from kNotInAlphabet. Skipped
        // characters never reach symbols, so line breaks do not count towards the multiple of
        // four.
        if (kStandardTable[static_cast<unsigned char>(c)] != kNotInAlphabet) {
            symbols.push_back(c);
        } else if (!options.ignoreUnknownCharacters) {
            return std::nullopt;
        }
    }
    return decodeSymbols(symbols, true, kStandardTable);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
    // There is no option to skip characters here: a line break, "+" or "/" refuses the whole text.
    for (char c : text) {
        if (kUrlSafeTable[static_cast<unsigned char>(c)] == kNotInAlphabet) {
            return std::nullopt;
        }
    }
    return decodeSymbols(std::string(text), false, kUrlSafeTable);
}

}  // namespace orvell

/*
 * Builds archived message bodies byte by byte, either well formed or broken in one chosen way.
 * Both entry points start from the same head and add the bytes up to "+", a length and the text.
 * The functions share no state: each appends to the buffer it is given, so the order of the calls
 * is the layout of the result.
 */
#include "connectors/messages/standin/StandInAttributedBody.hpp"

#include <cstdint>
#include <string>

namespace orvell::messages {

namespace {

void append(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// Writes the shortest of the three length forms. 300 is 0x012C and becomes 81 2C 01; 70000 is
// 0x11170 and becomes 82 70 11 01 00.
void appendLength(Bytes& bytes, std::size_t length) {
    if (length <= 0x7F) {
        bytes.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFFFF) {
        bytes.push_back(0x81);
        bytes.push_back(static_cast<std::uint8_t>(length & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(length >> 8));
    } else {
        bytes.push_back(0x82);
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>((length >> shift) & 0xFF));
        }
    }
}

// The stream's header and the attributed string's class chain up to the string's class name.
Bytes head(std::string_view stringClass) {
    Bytes bytes{0x04, 0x0B};
    append(bytes, "streamtyped");
    append(bytes, std::string_view("\x81\xE8\x03\x84\x01\x40\x84\x84\x84\x12", 10));
    append(bytes, "NSAttributedString");
    // The explicit size is needed because the view would otherwise end at the leading zero byte.
    // Names are appended separately from the escapes, as a hex escape also swallows hex digits
    // that follow it.
    append(bytes, std::string_view("\x00\x84\x84\x08", 4));
    append(bytes, "NSObject");
    append(bytes, std::string_view("\x00\x85\x92\x84\x84\x84\x08", 7));
    append(bytes, stringClass);
    return bytes;
}

// What follows the text: one run of attributes over the whole text.
void appendAttributes(Bytes& bytes, std::size_t length) {
    append(bytes, std::string_view("\x86\x84\x02iI\x01", 6));
    appendLength(bytes, length);
    append(bytes, std::string_view("\x92\x84\x84\x84\x0C", 5));
    append(bytes, "NSDictionary");
    append(bytes, std::string_view("\x00\x94\x84\x01i\x01\x92\x84\x96\x96\x1D", 10));
    append(bytes, "__kOVMessagePartAttributeName");
    append(bytes, std::string_view("\x86\x92\x84\x84\x84\x08", 6));
    append(bytes, "NSNumber");
    append(bytes, std::string_view(
                      "\x00\x84\x84\x07NSValue\x00\x94\x84\x01*\x84\x99\x99\x00\x86\x86\x86", 24));
}

}  // namespace

Bytes StandInAttributedBody::body(std::string_view text) {
    Bytes bytes = head("NSString");
    append(bytes, std::string_view("\x01\x94\x84\x01", 4));
    bytes.push_back('+');
    // The length counts UTF-8 bytes, not characters: a text of one "é" is written with length 2.
    appendLength(bytes, text.size());
    append(bytes, text);
    appendAttributes(bytes, text.size());
    return bytes;
}

Bytes StandInAttributedBody::damaged(std::string_view text, Damage damage) {
    switch (damage) {
        case Damage::noStringClass: {
            // The wrong name differs only in the case of its last letter and is just as long, so
            // all later bytes keep their offsets.
            Bytes bytes = head("NSStrinG");
            append(bytes, std::string_view("\x01\x94\x84\x01", 4));
            bytes.push_back('+');
            appendLength(bytes, text.size());
            append(bytes, text);
            return bytes;
        }
        case Damage::plusTooFar: {
            Bytes bytes = head("NSString");
            append(bytes, std::string(16, '\x01'));
            bytes.push_back('+');
            appendLength(bytes, text.size());
            append(bytes, text);
            return bytes;
        }
        case Damage::zeroLength: {
            Bytes bytes = head("NSString");
            // The text still follows the zero length, so the bytes are there but the length denies
            // them.
            append(bytes, std::string_view("\x01\x94\x84\x01+\x00", 6));
            append(bytes, text);
            return bytes;
        }
        case Damage::lengthPastEnd: {
            Bytes bytes = head("NSString");
            append(bytes, std::string_view("\x01\x94\x84\x01", 4));
            bytes.push_back('+');
            // Nothing is appended after the text, so the length exceeds what is left by exactly
            // one: "hi" declares 3 bytes and has 2.
            appendLength(bytes, text.size() + 1);
            append(bytes, text);
            return bytes;
        }
        case Damage::badMarker: {
            Bytes bytes = head("NSString");
            append(bytes, std::string_view("\x01\x94\x84\x01+\x83", 6));
            append(bytes, text);
            return bytes;
        }
        case Damage::truncatedMarker: {
            Bytes bytes = head("NSString");
            // The marker calls for two length bytes and only one follows; the text argument is not
            // used here.
            append(bytes, std::string_view("\x01\x94\x84\x01+\x81\x05", 7));
            return bytes;
        }
        case Damage::illFormedUtf8: {
            Bytes bytes = head("NSString");
            append(bytes, std::string_view("\x01\x94\x84\x01", 4));
            bytes.push_back('+');
            // Counts the two bytes added below, so the length is right and just the encoding is
            // broken.
            appendLength(bytes, text.size() + 2);
            append(bytes, text);
            // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
            append(bytes, std::string_view("\xC3\x28", 2));
            appendAttributes(bytes, text.size());
            return bytes;
        }
    }
    // Reached only with a value outside the enumerators, since each case returns.
    return {};
}

}  // namespace orvell::messages

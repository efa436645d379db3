/*
 * Picks a message's visible text by trying sources in order and cleaning each candidate. The
 * archived body goes to the unarchiver, then to the byte scanner if that finds no string; the
 * plain column is used when neither leaves anything visible. Cleaning works directly on UTF-8
 * bytes: it drops placeholders first and trims afterwards, decoding only the characters at the two
 * ends. Malformed bytes are not repaired or removed.
 */
#include "connectors/messages/AttributedBodyDecoder.hpp"

#include <cstdint>

#include "connectors/messages/TypedStreamScanner.hpp"

namespace orvell::messages {

namespace {

// U+FFFC in UTF-8.
constexpr std::string_view objectReplacement = "\xEF\xBF\xBC";

// White space (the space separators and tab) and line breaks.
bool isSpaceOrNewline(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point of a well-formed sequence of `length` bytes at `text`; none otherwise.
std::optional<char32_t> decodeAt(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    if (at + length > text.size()) {
        return std::nullopt;
    }
    if (length == 1) {
        return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
    }
    // The mask keeps the payload bits of the lead byte, and each further byte adds six. For C2 A0,
    // 0xC2 & 0x1F is 2, shifted to 0x80, and 0x20 is added to give U+00A0.
    const std::uint8_t leadMask = length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07;
    char32_t c = byte(0) & leadMask;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return c;
}

// The length that a lead byte announces, or 0 for a continuation byte or a value from 0xF8 up,
// which can't start a character.
std::size_t sequenceLength(std::uint8_t lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

}  // namespace

std::string AttributedBodyDecoder::cleaned(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // Placeholders go before trimming because they can hide white space: a placeholder
        // followed by " Hi" first becomes " Hi" and then "Hi".
        if (text.substr(at, objectReplacement.size()) == objectReplacement) {
            at += objectReplacement.size();
        } else {
            kept.push_back(text[at++]);
        }
    }
    std::string_view view = kept;
    while (!view.empty()) {
        const std::size_t length = sequenceLength(static_cast<std::uint8_t>(view.front()));
        const auto c = length == 0 ? std::nullopt : decodeAt(view, 0, length);
        // A sequence that can't be decoded counts as visible text and ends the trimming, so
        // damaged bytes are kept.
        if (!c || !isSpaceOrNewline(*c)) {
            break;
        }
        view.remove_prefix(length);
    }
    while (!view.empty()) {
        std::size_t lead = view.size() - 1;
        // Walks back over continuation bytes to the lead of the last character, looking at four
        // bytes at most. For U+3000, E3 80 80, it steps back twice and finds a length of 3.
        while (lead > 0 && view.size() - lead < 4 &&
               (static_cast<std::uint8_t>(view[lead]) & 0xC0) == 0x80) {
            --lead;
        }
        const std::size_t length = view.size() - lead;
        // The lead must announce exactly the bytes found, or a cut-off or overlong run would be
        // taken for a character.
        if (sequenceLength(static_cast<std::uint8_t>(view[lead])) != length) {
            break;
        }
        const auto c = decodeAt(view, lead, length);
        if (!c || !isSpaceOrNewline(*c)) {
            break;
        }
        view.remove_suffix(length);
    }
    return std::string(view);
}

std::optional<std::string> AttributedBodyDecoder::messageText(
    const std::optional<Bytes>& attributedBody, const std::optional<std::string>& text,
    const TypedStreamUnarchiving& unarchiver) {
    if (attributedBody && !attributedBody->empty()) {
        auto candidate =
            OVTypedStreamUnarchiver::stringFromTypedStream(*attributedBody, unarchiver);
        // The scanner runs only when the unarchiver returns no string at all. A string that cleans
        // to nothing, such as a lone placeholder, goes straight on to the plain column.
        if (!candidate) {
            candidate = TypedStreamScanner::firstString(*attributedBody);
        }
        if (candidate) {
            std::string visible = cleaned(*candidate);
            if (!visible.empty()) {
                return visible;
            }
        }
    }
    if (text) {
        std::string visible = cleaned(*text);
        if (!visible.empty()) {
            return visible;
        }
    }
    return std::nullopt;
}

}  // namespace orvell::messages

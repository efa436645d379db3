/*
 * Converts between UTF-8 and ICU strings, and lowercases or splits text on top of those
 * conversions.
 */
#include "connectors/messages/detail/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>

#include "kit/schemas/CharacterIterator.hpp"

namespace orvell::messages::detail {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString unicodeOf(std::string_view utf8) {
    // StringPiece takes a 32-bit length, so a longer input is cut at INT32_MAX bytes instead of
    // wrapping to a negative length.
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(std::min<std::size_t>(
                                          utf8.size(), static_cast<std::size_t>(INT32_MAX)))));
}

std::string utf8Of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string lowercased(std::string_view utf8) {
    // For ASCII the root locale changes just A to Z, so this path gives the same result without
    // converting to UTF-16 and back.
    if (isAscii(utf8)) {
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    icu::UnicodeString text = unicodeOf(utf8);
    text.toLower(icu::Locale::getRoot());
    return utf8Of(text);
}

void forEachCharacter(
    const icu::UnicodeString& text,
    const std::function<void(UChar32 first, int32_t start, int32_t limit)>& visit) {
    icu::BreakIterator* it = threadCharacterIterator();
    if (it == nullptr) {
        // Without break data, each code point stands alone.
        for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
            visit(text.char32At(i), i, text.moveIndex32(i, 1));
        }
        return;
    }
    it->setText(text);
    int32_t start = it->first();
    for (int32_t limit = it->next(); limit != icu::BreakIterator::DONE; limit = it->next()) {
        // Each boundary ends one character and starts the next: "e", U+0301, "x" has boundaries 0,
        // 2 and 3, so the visits are [0, 2) with "e" and [2, 3) with "x". Empty text gives no
        // visit.
        visit(text.char32At(start), start, limit);
        start = limit;
    }
    it->setText(icu::UnicodeString());
}

}  // namespace orvell::messages::detail

/*
 * Lower-cases text by one of two paths: pure ASCII is changed byte by byte, and anything else goes
 * through ICU as UTF-16 and back to UTF-8.
 */
#include "connectors/reminders/ReminderText.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace orvell::reminders {

namespace {

bool isAscii(std::string_view text) {
    // The cast matters where char is signed: the byte 0xC3 would otherwise be negative and pass as
    // ASCII.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string lowercased(std::string_view utf8) {
    if (isAscii(utf8)) {
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(std::min<std::size_t>(
                                          utf8.size(), static_cast<std::size_t>(INT32_MAX)))));
    // The root locale keeps the result the same on every system; under Turkish rules "I" would
    // become a dotless i.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace orvell::reminders

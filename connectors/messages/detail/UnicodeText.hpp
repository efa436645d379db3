#pragma once

// Unicode helpers shared by the Messages connector's text code (ICU inside; included only by
// source files). Ill-formed UTF-8 reads as U+FFFD, never fails.

#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvell::messages::detail {

bool isAscii(std::string_view text);

icu::UnicodeString unicodeOf(std::string_view utf8);
std::string utf8Of(const icu::UnicodeString& text);

// The whole text in lower case by the default Unicode mapping, whatever the locale.
std::string lowercased(std::string_view utf8);

// Calls `visit` for each user-perceived character (extended grapheme cluster) of the text, with
// its first code point and its range [start, limit) in UTF-16 units.
void forEachCharacter(
    const icu::UnicodeString& text,
    const std::function<void(UChar32 first, int32_t start, int32_t limit)>& visit);

}  // namespace orvell::messages::detail

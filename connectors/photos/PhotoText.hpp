#pragma once

// Text comparisons of the Photos connector.

#include <string>
#include <string_view>

namespace orvell::photos {

// Whether `text` contains `query`, both case-folded (full Unicode case folding) and in NFC.
bool containsIgnoringCase(std::string_view text, std::string_view query);

// The text without white space and line breaks at either end.
std::string trimmedText(std::string_view text);

}  // namespace orvell::photos

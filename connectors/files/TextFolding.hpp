#pragma once

// Matching texts as the person reads them: case- and diacritic-blind ("Résumé" finds "resume").
// Texts are folded once (lower case, accents removed, compatibility forms unified); ASCII takes a
// fast path. Ill-formed UTF-8 folds to U+FFFD where it is broken.

#include <string>
#include <string_view>

namespace orvell::files {

std::string foldedForMatching(std::string_view utf8);
// Whether `text`, folded, contains `foldedQuery` (already folded).
bool containsFolded(std::string_view text, std::string_view foldedQuery);

}  // namespace orvell::files

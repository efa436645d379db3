#pragma once

// Lengths as a reader sees them: extended grapheme clusters, not bytes or UTF-16 units.
// Every text limit of the tools (note titles, reminder titles, typed text, file names) counts
// with this.

#include <cstddef>
#include <string_view>

namespace orvell {

// The number of user-perceived characters in UTF-8 text; ill-formed bytes count one each.
std::size_t characterCount(std::string_view utf8);

// The first `count` user-perceived characters of UTF-8 text (all of it when it has no more).
// A cut never falls inside a character; ill-formed bytes count one each, as above.
std::string_view characterPrefix(std::string_view utf8, std::size_t count);

// The text without Unicode white space (line ends included) at either end. Ill-formed UTF-8 is
// never trimmed past.
std::string_view trimmedWhiteSpace(std::string_view utf8);

}  // namespace orvell

#pragma once

// Finding a search text in a note the way a reader would: case and diacritics do not count
// ("cafe" finds "Café", precomposed and decomposed letters alike), with no locale. Texts fold by
// canonical decomposition, combining marks dropped and full case folding. A match is reported in
// user-perceived characters (extended grapheme clusters) of the original text, so a passage can
// be cut around it without splitting a character. Ill-formed UTF-8 reads as U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell::notes {

// Whether the text holds a line break (U+000A to U+000D, U+0085, U+2028, U+2029).
bool hasLineBreak(std::string_view utf8);
// The lines of a text, empty ones dropped, joined with one space.
std::string flattenedLines(std::string_view utf8);

// The whole text folded (for the query, and for a quick test whether a text can match at all).
std::string foldedForMatching(std::string_view utf8);

// A text cut into characters, each folded on its own.
class FoldedCharacters {
public:
    explicit FoldedCharacters(std::string_view utf8);

    std::size_t count() const { return starts_.size() - 1; }
    // The original text (repaired to UTF-8) and its characters [from, to).
    const std::string& text() const { return text_; }
    std::string_view characters(std::size_t from, std::size_t to) const;

    // The characters [start, end) of the first place where `foldedQuery` (already folded, not
    // empty) occurs.
    struct Range {
        std::size_t start = 0;
        std::size_t end = 0;
    };
    std::optional<Range> find(std::string_view foldedQuery) const;

private:
    std::string text_;
    std::string folded_;
    std::vector<std::size_t> starts_;        // byte offset of each character in text_, then size
    std::vector<std::size_t> foldedStarts_;  // byte offset of each character in folded_, then size
};

}  // namespace orvell::notes

/*
 * Folds texts to a bare, case-free form and maps a hit in that form back to whole characters of
 * the original. foldedForMatching prepares the query; FoldedCharacters repairs and cuts the text,
 * folds it piece by piece and keeps two offset tables of equal length, one into text_ and one into
 * folded_. find() searches the folded string and answers character indexes, which characters()
 * turns back into original bytes. The line helpers stand apart and work on the bytes as given.
 */
#include "connectors/notes/NotesTextMatch.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "kit/protocol/json/JsonText.hpp"
#include "kit/schemas/CharacterIterator.hpp"

namespace orvell::notes {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII needs only its capitals lowered, which gives the same bytes as the Unicode path below
// without calling ICU.
void appendFolded(std::string& out, std::string_view utf8) {
    if (isAscii(utf8)) {
        for (char c : utf8) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(text, status) : text;
    if (U_FAILURE(status)) {
        decomposed = text;
    }
    // Nonspacing marks can go once decomposition has split them off: "É" is E and U+0301 by now,
    // and ends as "e". Spacing and enclosing marks stay.
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if ((U_GET_GC_MASK(c) & U_GC_MN_MASK) == 0) {
            bare.append(c);
        }
        i += U16_LENGTH(c);
    }
    bare.foldCase();
    bare.toUTF8String(out);
}

bool isLineBreak(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

bool hasLineBreak(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // Ill-formed bytes give a negative c, which is no line break, and i still moves on, so the
        // loop ends.
        U8_NEXT(bytes, i, length, c);
        if (isLineBreak(c)) {
            return true;
        }
    }
    return false;
}

std::string flattenedLines(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string out;
    int32_t lineStart = 0;
    const auto endLine = [&](int32_t end) {
        // Drops empty lines and with them the LF of a CR LF: "a\r\n\nb" gives "a b".
        if (end > lineStart) {
            out += out.empty() ? "" : " ";
            out += text.substr(static_cast<std::size_t>(lineStart),
                               static_cast<std::size_t>(end - lineStart));
        }
    };
    for (int32_t i = 0; i < length;) {
        const int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (isLineBreak(c)) {
            endLine(at);
            lineStart = i;
        }
    }
    endLine(length);
    return out;
}

std::string foldedForMatching(std::string_view utf8) {
    std::string out;
    appendFolded(out, isValidUtf8(utf8) ? std::string(utf8) : repairUtf8(utf8));
    return out;
}

FoldedCharacters::FoldedCharacters(std::string_view utf8)
    : text_(isValidUtf8(utf8) ? std::string(utf8) : repairUtf8(utf8)) {
    starts_.push_back(0);
    if (isAscii(text_)) {
        // One byte per character, but for CR LF, which is one.
        for (std::size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') {
                ++i;
            }
            // "a\r\nb" gets the starts 0, 1, 3 and 4, so three characters.
            starts_.push_back(i + 1);
        }
    } else if (icu::BreakIterator* it = threadCharacterIterator()) {
        UErrorCode status = U_ZERO_ERROR;
        UText* ut =
            utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
        std::unique_ptr<UText, UText* (*)(UText*)> owned(ut, utext_close);
        if (U_SUCCESS(status)) {
            it->setText(ut, status);
        }
        if (U_SUCCESS(status)) {
            // On UTF-8 text the boundaries are byte offsets, fit for starts_ as they are.
            for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) {
                starts_.push_back(static_cast<std::size_t>(p));
            }
        }
        it->setText(icu::UnicodeString());
    }
    // If the iterator is absent or fails, the text left over becomes one character, so the table
    // still ends at the text's size.
    if (starts_.back() != text_.size()) {
        starts_.push_back(text_.size());
    }
    foldedStarts_.reserve(starts_.size());
    for (std::size_t i = 0; i + 1 < starts_.size(); ++i) {
        foldedStarts_.push_back(folded_.size());
        appendFolded(folded_,
                     std::string_view(text_).substr(starts_[i], starts_[i + 1] - starts_[i]));
    }
    foldedStarts_.push_back(folded_.size());
}

// Both ends are clamped to the count, and a from past to gives an empty view. The view points into
// text_.
std::string_view FoldedCharacters::characters(std::size_t from, std::size_t to) const {
    to = std::min(to, count());
    from = std::min(from, to);
    return std::string_view(text_).substr(starts_[from], starts_[to] - starts_[from]);
}

std::optional<FoldedCharacters::Range> FoldedCharacters::find(std::string_view foldedQuery) const {
    if (foldedQuery.empty()) {
        return std::nullopt;
    }
    const std::size_t at = folded_.find(foldedQuery);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t last = at + foldedQuery.size() - 1;
    // The character whose folded form holds a byte: the last start at or before it.
    const auto characterOf = [&](std::size_t byte) {
        // A character folded to nothing shares its start with the next one; upper_bound passes
        // both and so picks the one that holds the byte.
        const auto after = std::upper_bound(foldedStarts_.begin(), foldedStarts_.end(), byte);
        return static_cast<std::size_t>(after - foldedStarts_.begin()) - 1;
    };
    // For "au" in "Café au", bytes 5 and 6 of "cafe au" give the range 5 to 7. A hit on half a
    // character takes all of it: "s" in "ß" gives 0 to 1.
    return Range{characterOf(at), std::min(characterOf(last) + 1, count())};
}

}  // namespace orvell::notes

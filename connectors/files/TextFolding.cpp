/*
 * Folds text to a form in which letter case and accents no longer count, then looks for a query in
 * it as plain bytes. containsFolded folds only the text, so the caller must have put the query
 * through foldedForMatching.
 */
#include "connectors/files/TextFolding.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace orvell::files {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string foldedForMatching(std::string_view utf8) {
    if (isAscii(utf8)) {
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) {
        return std::string(utf8);
    }
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    icu::UnicodeString decomposed = nfkd->normalize(text, status);
    if (U_FAILURE(status)) {
        return std::string(utf8);
    }
    icu::UnicodeString bare;
    // NFKD has split "é" into "e" and U+0301, a nonspacing mark that is dropped here. Stepping by
    // U16_LENGTH keeps surrogate pairs together.
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if ((U_GET_GC_MASK(c) & U_GC_MN_MASK) == 0) {
            bare.append(c);
        }
        i += U16_LENGTH(c);
    }
    // Full case folding can lengthen a text: "Straße" becomes "strasse".
    bare.foldCase();
    std::string out;
    bare.toUTF8String(out);
    return out;
}

bool containsFolded(std::string_view text, std::string_view foldedQuery) {
    // The same answer find would give, without folding the text.
    if (foldedQuery.empty()) {
        return true;
    }
    return foldedForMatching(text).find(foldedQuery) != std::string::npos;
}

}  // namespace orvell::files

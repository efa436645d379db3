/*
 * Compares and trims UTF-8 text by way of ICU's UTF-16 strings. Both sides of a comparison go
 * through the same folding, after which a plain byte search is enough.
 */
#include "connectors/photos/PhotoText.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace orvell::photos {

namespace {

std::string folded(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        text = nfc->normalize(text, status);
    }
    // Folding can undo NFC, hence the second normalisation below. Full folding may lengthen text:
    // "Straße" becomes "strasse" and so contains "STRASSE".
    text.foldCase();
    status = U_ZERO_ERROR;
    if (nfc != nullptr) {
        icu::UnicodeString normal = nfc->normalize(text, status);
        if (U_SUCCESS(status)) {
            text = normal;
        }
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// An empty query is contained in every text.
bool containsIgnoringCase(std::string_view text, std::string_view query) {
    return folded(text).find(folded(query)) != std::string::npos;
}

std::string trimmedText(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    int32_t start = 0;
    int32_t end = unicode.length();
    // Steps go by whole code points, so a surrogate pair is never split. Text of white space alone
    // moves start up to end and gives an empty result.
    while (start < end && u_isUWhiteSpace(unicode.char32At(start))) {
        start = unicode.moveIndex32(start, 1);
    }
    while (end > start) {
        const int32_t previous = unicode.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(unicode.char32At(previous))) {
            break;
        }
        end = previous;
    }
    std::string out;
    unicode.tempSubStringBetween(start, end).toUTF8String(out);
    return out;
}

}  // namespace orvell::photos

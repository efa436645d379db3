/*
 * Turns raw file bytes into UTF-8 text and cuts a short excerpt around a search match. decodeText
 * goes from byte order marks to valid UTF-8 to ICU's detection, with converted doing the ICU
 * conversions. snippet works on text already decoded: it joins the lines, folds them beside a map
 * back to the unfolded text, searches the folded form and cuts the unfolded one at character
 * boundaries. Neither keeps state between calls.
 */
#include "connectors/files/FileContents.hpp"

#include <unicode/brkiter.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "connectors/files/TextFolding.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell::files::FileContents {

namespace {

constexpr std::size_t kDetectionBytes = 64 * 1024;
constexpr int32_t kSnippetLead = 50;
constexpr int32_t kSnippetLength = 200;

bool startsWith(std::string_view bytes, std::string_view mark) {
    return bytes.substr(0, mark.size()) == mark;
}

// The bytes converted from `charset`, or none at the first byte sequence that does not convert.
std::optional<std::string> converted(std::string_view bytes, const char* charset) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::unique_ptr<UConverter, void (*)(UConverter*)> owned(converter, ucnv_close);
    // ICU's default callback puts a substitution character in place of bad bytes and goes on; STOP
    // makes them an error, so a wrong charset ends in nullopt instead of damaged text.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    icu::UnicodeString text;
    const int32_t capacity =
        static_cast<int32_t>(std::min<std::size_t>(bytes.size() * 2 + 16, INT32_MAX / 2));
    UChar* buffer = text.getBuffer(capacity);
    const int32_t length = ucnv_toUChars(converter, buffer, capacity, bytes.data(),
                                         static_cast<int32_t>(bytes.size()), &status);
    // getBuffer leaves the string locked until this call, so it comes before the failure check;
    // length 0 drops a partial result.
    text.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Blank lines vanish, since flush skips an empty line: "a\r\n\nb" gives "a b", with one space for
// all three break characters.
std::string joinedLines(std::string_view text) {
    std::string out;
    std::string line;
    const auto flush = [&] {
        if (!line.empty()) {
            if (!out.empty()) {
                out += ' ';
            }
            out += line;
            line.clear();
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            flush();
            ++i;
            continue;
        }
        if (text.substr(i, 2) == "\xC2\x85" || text.substr(i, 3) == "\xE2\x80\xA8" ||
            text.substr(i, 3) == "\xE2\x80\xA9") {
            flush();
            i += text.substr(i, 2) == "\xC2\x85" ? 2 : 3;
            continue;
        }
        line += static_cast<char>(c);
        ++i;
    }
    flush();
    return out;
}

}  // namespace

std::optional<DecodedText> decodeText(std::string_view bytes) {
    if (startsWith(bytes, "\xEF\xBB\xBF") && isValidUtf8(bytes.substr(3))) {
        return DecodedText{std::string(bytes.substr(3)), true};
    }
    // The little-endian UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so UTF-32 is
    // tried first; a failed conversion falls through to the next test. The lengths are given
    // because a literal would otherwise end at its first NUL.
    if (startsWith(bytes, std::string_view("\x00\x00\xFE\xFF", 4)) ||
        startsWith(bytes, std::string_view("\xFF\xFE\x00\x00", 4))) {
        if (auto text = converted(bytes, "UTF-32")) {
            return DecodedText{std::move(*text), false};
        }
    }
    if (startsWith(bytes, "\xFE\xFF") || startsWith(bytes, "\xFF\xFE")) {
        if (auto text = converted(bytes, "UTF-16")) {
            return DecodedText{std::move(*text), false};
        }
    }
    if (isValidUtf8(bytes)) {
        // NUL is valid UTF-8, so validity alone would let binary data made of low bytes through as
        // text.
        if (hasNul(bytes)) {
            return std::nullopt;
        }
        return DecodedText{std::string(bytes), true};
    }
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector* detector = ucsdet_open(&status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::unique_ptr<UCharsetDetector, void (*)(UCharsetDetector*)> owned(detector, ucsdet_close);
    const std::string_view sample = bytes.substr(0, kDetectionBytes);
    ucsdet_setText(detector, sample.data(), static_cast<int32_t>(sample.size()), &status);
    const UCharsetMatch* match = ucsdet_detect(detector, &status);
    if (U_FAILURE(status) || match == nullptr) {
        return std::nullopt;
    }
    const char* name = ucsdet_getName(match, &status);
    if (U_FAILURE(status) || name == nullptr) {
        return std::nullopt;
    }
    // The detector saw only the sample, but the whole file must convert. NUL is looked for after
    // the conversion, because UTF-16 without a mark holds zero bytes in plain ASCII text.
    std::optional<std::string> text = converted(bytes, name);
    if (!text || hasNul(*text) || !isValidUtf8(*text)) {
        return std::nullopt;
    }
    return DecodedText{std::move(*text), false};
}

std::optional<std::string> snippet(std::string_view text, std::string_view query) {
    const std::string joined = joinedLines(repairUtf8(text));
    const std::string foldedQuery = foldedForMatching(query);
    if (foldedQuery.empty()) {
        return std::nullopt;
    }
    // Fold one code point at a time, remembering where each folded piece came from.
    std::string folded;
    std::vector<int32_t> utf16At;  // per folded byte: the UTF-16 offset of its code point
    int32_t utf16 = 0;
    for (int32_t i = 0; i < static_cast<int32_t>(joined.size());) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(joined.data(), i, static_cast<int32_t>(joined.size()), c);
        const std::string piece =
            foldedForMatching(std::string_view(joined).substr(start, i - start));
        folded += piece;
        // One entry per folded byte keeps utf16At as long as `folded`, so an offset from find
        // indexes it directly. A character that folds to two bytes adds its offset twice; one that
        // folds to nothing adds no entry but still moves `utf16`.
        utf16At.insert(utf16At.end(), piece.size(), utf16);
        utf16 += U16_LENGTH(c < 0 ? 0xFFFD : c);
    }
    const std::size_t found = folded.find(foldedQuery);
    if (found == std::string::npos) {
        return std::nullopt;
    }
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(joined);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    characters->setText(unicode);
    std::vector<int32_t> boundaries;
    for (int32_t b = characters->first(); b != icu::BreakIterator::DONE; b = characters->next()) {
        boundaries.push_back(b);
    }
    const int32_t count = static_cast<int32_t>(boundaries.size()) - 1;
    const int32_t matchAt = utf16At[found];
    // upper_bound finds the first boundary after the match, so one step back is the character
    // holding it, even when the match begins inside one: boundaries 0, 2, 3 and matchAt 1 give
    // character 0.
    const int32_t matchCharacter = static_cast<int32_t>(
        std::upper_bound(boundaries.begin(), boundaries.end(), matchAt) - boundaries.begin() - 1);
    // A match at character 120 gives 70 to 270, or to the end of a shorter text; one at character
    // 20 starts at 0.
    const int32_t first = std::max(0, matchCharacter - kSnippetLead);
    const int32_t last = std::min(count, first + kSnippetLength);
    std::string out;
    icu::UnicodeString(unicode, boundaries[first], boundaries[last] - boundaries[first])
        .toUTF8String(out);
    if (first > 0) {
        out = "\u2026" + out;
    }
    if (last < count) {
        out += "\u2026";
    }
    return out;
}

}  // namespace orvell::files::FileContents

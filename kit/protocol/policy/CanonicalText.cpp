/*
 * Compares texts by the cheapest test that can settle the answer: equal bytes first, then the
 * cases where differing bytes already mean different texts, and last both texts brought to NFC by
 * ICU. The list search repeats that comparison element by element and stops at the first match.
 */
#include "kit/protocol/policy/CanonicalText.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

#include "kit/protocol/json/JsonText.hpp"

namespace orvell {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    // ASCII is its own canonical form; ill-formed bytes have none and stay byte-compared.
    if ((isAscii(a) && isAscii(b)) || !isValidUtf8(a) || !isValidUtf8(b)) {
        return false;
    }
    // The casts to int32_t below would corrupt a longer length, so texts beyond this size match
    // only when byte-identical.
    constexpr std::size_t kLongest = std::numeric_limits<int32_t>::max();
    if (a.size() > kLongest || b.size() > kLongest) {
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) {
        return false;
    }
    const icu::UnicodeString left = nfc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size()))),
        status);
    const icu::UnicodeString right = nfc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size()))),
        status);
    // ICU calls do nothing once status holds a failure, so one check covers both normalizations.
    // For example, U+00E9 and "e" followed by U+0301 both become U+00E9 and compare equal.
    return U_SUCCESS(status) && left == right;
}

bool containsCanonically(const std::vector<std::string>& list, std::string_view text) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& element) { return canonicallyEqual(element, text); });
}

}  // namespace orvell

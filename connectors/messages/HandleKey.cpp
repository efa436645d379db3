/*
 * Reduces a handle to a comparison key: lower case if it holds "@", otherwise its last ten number
 * characters, or lower case again if it has none. Equal keys are what make two spellings one
 * handle.
 */
#include "connectors/messages/HandleKey.hpp"

#include <unicode/uchar.h>

#include <deque>

#include "connectors/messages/detail/UnicodeText.hpp"

namespace orvell::messages {

namespace {

constexpr std::size_t kKeptDigits = 10;

// The handle's number characters (digits of any script, fractions, numerals), unchanged, the last
// ten of them.
std::string lastNumbers(std::string_view handle) {
    if (detail::isAscii(handle)) {
        std::string digits;
        for (const char c : handle) {
            if (c >= '0' && c <= '9') {
                digits.push_back(c);
            }
        }
        // Eleven digits lose the first, such as a leading country code 1; ten or fewer stay whole.
        return digits.size() > kKeptDigits ? digits.substr(digits.size() - kKeptDigits) : digits;
    }
    const icu::UnicodeString text = detail::unicodeOf(handle);
    // Start and limit of the latest ten number characters; the oldest drops out as an eleventh
    // arrives.
    std::deque<std::pair<int32_t, int32_t>> kept;
    detail::forEachCharacter(text, [&](UChar32 first, int32_t start, int32_t limit) {
        if (u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
            kept.emplace_back(start, limit);
            if (kept.size() > kKeptDigits) {
                kept.pop_front();
            }
        }
    });
    icu::UnicodeString numbers;
    for (const auto& [start, limit] : kept) {
        numbers.append(text, start, limit - start);
    }
    return detail::utf8Of(numbers);
}

}  // namespace

std::string HandleKey::key(std::string_view handle) {
    // Tested before the digits are gathered, or an e-mail address with a number in its name would
    // key on that number alone.
    if (handle.find('@') != std::string_view::npos) {
        return detail::lowercased(handle);
    }
    std::string numbers = lastNumbers(handle);
    if (!numbers.empty()) {
        return numbers;
    }
    return detail::lowercased(handle);
}

}  // namespace orvell::messages

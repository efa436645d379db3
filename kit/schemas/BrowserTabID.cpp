/*
 * Writes a tab identifier as text, reads it back and hashes it. Both directions share kPrefix and
 * lowerName, so a change to either moves them together. Reading splits the text first, then checks
 * prefix, browser and number in turn, giving none at the first mismatch. It accepts more spellings
 * than writing produces, so compare parsed identifiers rather than their texts.
 */
#include "kit/schemas/BrowserTabID.hpp"

#include <array>
#include <limits>
#include <vector>

namespace orvell {
namespace {

constexpr std::string_view kPrefix = "tab";

// The browser's wire text in lower case ("safari", "chrome").
std::string lowerName(BrowserKind kind) {
    std::string name(rawValue(kind));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

// A whole number of at most one leading sign and at least one ASCII digit, within int64.
std::optional<std::int64_t> readDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate as a negative number so that the smallest int64 has room too.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        // Refuses the digit before value * 10 - digit can overflow. Division rounds toward zero:
        // with value at -922337203685477580, digit 8 gives that same limit and passes, landing on
        // the lowest int64, while digit 9 gives -922337203685477579 and is refused.
        if (value < (lowest + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // Unsigned 9223372036854775808 ends here, because its positive form has no int64.
        if (value == lowest) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

}  // namespace

std::string BrowserTabID::string() const {
    return std::string(kPrefix) + "_" + lowerName(browser) + "_" + std::to_string(nativeId);
}

std::optional<BrowserTabID> BrowserTabID::parse(std::string_view text) {
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('_', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            // A fourth non-empty piece, as in tab_safari_1_2.
            if (count == pieces.size()) {
                return std::nullopt;
            }
            pieces[count++] = text.substr(start, end - start);
        }
        // Past the last piece this becomes size() + 1, which ends the loop.
        start = end + 1;
    }
    if (count != pieces.size() || pieces[0] != kPrefix) {
        return std::nullopt;
    }
    std::optional<BrowserKind> browser;
    for (BrowserKind kind : allCases<BrowserKind>()) {
        if (pieces[1] == lowerName(kind)) {
            browser = kind;
            break;
        }
    }
    if (!browser) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> number = readDecimal(pieces[2]);
    // The sign alone doesn't refuse a text: -0 reads as tab 0.
    if (!number || *number < 0) {
        return std::nullopt;
    }
    return BrowserTabID{*browser, *number};
}

}  // namespace orvell

std::size_t std::hash<orvell::BrowserTabID>::operator()(
    const orvell::BrowserTabID& id) const noexcept {
    const std::size_t kind = std::hash<int>{}(static_cast<int>(id.browser));
    const std::size_t number = std::hash<std::int64_t>{}(id.nativeId);
    // Mixes the browser in, so tab 12 of two browsers doesn't hash by number alone.
    return number ^ (kind + 0x9e3779b97f4a7c15ULL + (number << 6) + (number >> 2));
}

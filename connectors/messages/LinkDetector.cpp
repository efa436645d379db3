#include "connectors/messages/LinkDetector.hpp"

#include <string>
#include <vector>

#include "connectors/messages/detail/BoundedRegex.hpp"
#include "connectors/messages/detail/UnicodeText.hpp"

namespace orvell::messages {

namespace {

using detail::BoundedRegex;

bool isAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool isSchemeCharacter(unsigned char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}
bool isLocalPartCharacter(unsigned char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c >= 0x80 || c == '.' || c == '_' || c == '%' ||
           c == '+' || c == '-';
}
bool isDomainCharacter(unsigned char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c >= 0x80 || c == '-' || c == '.';
}
// A byte that may start what follows a scheme or "mailto:": anything but space and controls.
bool startsAddress(unsigned char c) {
    return c > ' ' && c != 0x7f;
}

// "scheme://x" where the scheme starts with a letter and is made of letters, digits, "+", "-"
// and "."; each "://" looks back over its own run only, so the scan is linear.
bool holdsSchemeURL(std::string_view text) {
    for (std::size_t at = text.find("://"); at != std::string_view::npos;
         at = text.find("://", at + 1)) {
        if (at + 3 >= text.size() || !startsAddress(static_cast<unsigned char>(text[at + 3]))) {
            continue;
        }
        std::size_t start = at;
        while (start > 0 && isSchemeCharacter(static_cast<unsigned char>(text[start - 1]))) {
            --start;
        }
        for (std::size_t i = start; i < at; ++i) {
            if (isAsciiLetter(static_cast<unsigned char>(text[i]))) {
                return true;
            }
        }
    }
    return false;
}

bool holdsMailto(std::string_view lower) {
    for (std::size_t at = lower.find("mailto:"); at != std::string_view::npos;
         at = lower.find("mailto:", at + 1)) {
        if (at + 7 < lower.size() && startsAddress(static_cast<unsigned char>(lower[at + 7]))) {
            return true;
        }
    }
    return false;
}

// A domain of two or more dot-separated labels whose last label is letters only, 2 or more.
bool isMailDomain(std::string_view domain) {
    while (!domain.empty() && domain.back() == '.') {
        domain.remove_suffix(1);
    }
    std::size_t labels = 0;
    std::string_view last;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view label = domain.substr(start, dot - start);
        if (label.empty()) {
            return false;
        }
        ++labels;
        last = label;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (labels < 2 || last.size() < 2) {
        return false;
    }
    for (const char c : last) {
        const auto b = static_cast<unsigned char>(c);
        if (!isAsciiLetter(b) && b < 0x80) {
            return false;
        }
    }
    return true;
}

// "name@host.tld"; each "@" looks only at its own neighbours, so the scan is linear.
bool holdsMailAddress(std::string_view text) {
    for (std::size_t at = text.find('@'); at != std::string_view::npos;
         at = text.find('@', at + 1)) {
        if (at == 0 || !isLocalPartCharacter(static_cast<unsigned char>(text[at - 1]))) {
            continue;
        }
        std::size_t end = at + 1;
        while (end < text.size() && isDomainCharacter(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        if (isMailDomain(text.substr(at + 1, end - at - 1))) {
            return true;
        }
    }
    return false;
}

// What the system's link finder would take for a link.
bool holdsDetectedLink(std::string_view text, std::string_view lower) {
    return holdsSchemeURL(text) || holdsMailto(lower) || holdsMailAddress(text);
}

const BoundedRegex& domainPattern() {
    static const BoundedRegex pattern(
        u"(?<![@\\w])(?:[a-z0-9-]+\\.)+(?:[a-z]{2,24})(?:/\\S*)?(?![\\w])",
        UREGEX_CASE_INSENSITIVE);
    return pattern;
}

// The matched domain's host (up to the first "/") has 2 or more labels, the first and the last
// of 2 or more characters.
bool isLinkDomain(const icu::UnicodeString& match) {
    icu::UnicodeString host;
    const int32_t slash = match.indexOf(u'/');
    match.extract(0, slash < 0 ? match.length() : slash, host);
    std::vector<int32_t> lengths;  // of the non-empty labels, in characters
    int32_t length = 0;
    for (int32_t i = 0; i < host.length(); i = host.moveIndex32(i, 1)) {
        if (host.charAt(i) == u'.') {
            if (length > 0) {
                lengths.push_back(length);
            }
            length = 0;
        } else {
            ++length;
        }
    }
    if (length > 0) {
        lengths.push_back(length);
    }
    return lengths.size() >= 2 && lengths.front() >= 2 && lengths.back() >= 2;
}

}  // namespace

bool LinkDetector::containsLink(std::string_view text) {
    const std::string lower = detail::lowercased(text);
    if (holdsDetectedLink(text, lower)) {
        return true;
    }
    for (const std::string_view marker : {"http://", "https://", "www."}) {
        if (lower.find(marker) != std::string::npos) {
            return true;
        }
    }
    const icu::UnicodeString unicode = detail::unicodeOf(text);
    const auto outcome = domainPattern().forEachMatch(unicode, [&](int32_t start, int32_t limit) {
        icu::UnicodeString match;
        unicode.extract(start, limit - start, match);
        return isLinkDomain(match);
    });
    return outcome != BoundedRegex::Outcome::finished;
}

}  // namespace orvell::messages

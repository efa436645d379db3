/*
 * Splits a URL into plain owned strings using Boost.URL, and looks up query items in the result.
 * Both parsing entry points share `partsOf` and differ only in the grammar they accept; a text
 * that doesn't parse gives no value. `percentDecoded` stands apart and works on any text, without
 * parsing it as a URL.
 */
#include "kit/protocol/URLParts.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace orvell {

namespace {

URLParts partsOf(const boost::urls::url_view& url) {
    URLParts parts;
    parts.scheme = std::string(url.scheme());
    if (url.has_authority()) {
        // The host keeps its percent-escapes, while path segments and query items come out
        // decoded.
        parts.host = std::string(url.encoded_host());
    }
    for (auto segment : url.segments()) {
        // Empty segments are dropped, so "/a//b/" gives just "a" and "b", and a trailing slash
        // can't be told from none.
        if (!segment.empty()) {
            parts.pathComponents.push_back(std::move(segment));
        }
    }
    if (url.has_query()) {
        // Default options: "+" is an ordinary character, not a space.
        for (auto param : url.params(boost::urls::encoding_opts{})) {
            // "?a" leaves the value unset and "?a=" sets it to an empty string, so the two stay
            // distinct.
            URLQueryItem item{std::move(param.key), std::nullopt};
            if (param.has_value) {
                item.value = std::move(param.value);
            }
            parts.queryItems.push_back(std::move(item));
        }
    }
    return parts;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::optional<URLParts> URLParts::absolute(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return std::nullopt;
    }
    return partsOf(*parsed);
}

// Unlike `absolute`, this also takes a text without a scheme, such as "/a?b=1"; `scheme` is then
// empty.
std::optional<URLParts> URLParts::reference(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) {
        return std::nullopt;
    }
    return partsOf(*parsed);
}

// The pointer leads into `queryItems`, so it is valid only while this object lives and that vector
// is unchanged.
const URLQueryItem* URLParts::firstItem(std::string_view name) const {
    for (const URLQueryItem& item : queryItems) {
        if (item.name == name) {
            return &item;
        }
    }
    return nullptr;
}

// Looks at every item, so a repeated name matches on any of its values; an item without a value
// never matches, even against an empty one.
bool URLParts::hasItem(std::string_view name, std::string_view value) const {
    for (const URLQueryItem& item : queryItems) {
        if (item.name == name && item.value == value) {
            return true;
        }
    }
    return false;
}

// Decodes once and never fails: "%41" becomes "A", "%2541" becomes "%41", and a broken or cut-off
// escape such as "%4" or "%zz" is kept as written. The output is raw bytes and need not be valid
// UTF-8.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace orvell

#include "kit/protocol/setup/URLParts.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace orvell {

namespace {

URLParts partsOf(const boost::urls::url_view& url) {
    URLParts parts;
    parts.scheme = std::string(url.scheme());
    if (url.has_authority()) {
        parts.host = std::string(url.encoded_host());
    }
    for (auto segment : url.segments()) {
        if (!segment.empty()) {
            parts.pathComponents.push_back(std::move(segment));
        }
    }
    // The query is split here rather than through the library's parameter view, which reads
    // past the end of an empty query that is followed by a fragment ("x:?#"). The parser has
    // already checked every escape, so decoding cannot meet a broken one.
    const std::string_view query = url.encoded_query();
    for (std::size_t start = 0; !query.empty() && start <= query.size();) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view pair = query.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        URLQueryItem item{percentDecoded(pair.substr(0, equals)), std::nullopt};
        if (equals != std::string_view::npos) {
            item.value = percentDecoded(pair.substr(equals + 1));
        }
        parts.queryItems.push_back(std::move(item));
        start = end + 1;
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

// After an authority the path is empty or starts with "/". The URL library reads
// "http://127.0.0.1.example.com" as the host 127.0.0.1 followed by the path ".example.com";
// such a text is no URL here.
bool wellFormed(const boost::urls::url_view& url) {
    return !url.has_authority() || url.encoded_path().empty() || url.encoded_path().front() == '/';
}

}  // namespace

std::optional<URLParts> URLParts::absolute(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !wellFormed(*parsed)) {
        return std::nullopt;
    }
    return partsOf(*parsed);
}

std::optional<URLParts> URLParts::reference(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed || !wellFormed(*parsed)) {
        return std::nullopt;
    }
    return partsOf(*parsed);
}

const URLQueryItem* URLParts::firstItem(std::string_view name) const {
    for (const URLQueryItem& item : queryItems) {
        if (item.name == name) {
            return &item;
        }
    }
    return nullptr;
}

bool URLParts::hasItem(std::string_view name, std::string_view value) const {
    for (const URLQueryItem& item : queryItems) {
        if (item.name == name && item.value == value) {
            return true;
        }
    }
    return false;
}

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

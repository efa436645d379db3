#pragma once

// A URL taken apart the way links and callbacks are read: the scheme and host as written, the
// path as its non-empty percent-decoded segments, and the query as decoded items in their order.
// A "+" in the query stays a "+"; it is not read as a space.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell {

struct URLQueryItem {
    std::string name;
    // None when the item has no "=" at all; an empty text when it has one with nothing after.
    std::optional<std::string> value;

    bool operator==(const URLQueryItem&) const = default;
};

struct URLParts {
    std::string scheme;  // as written, empty for a relative reference
    // The host in its percent-encoded form; none when the URL has no authority.
    std::optional<std::string> host;
    std::vector<std::string> pathComponents;
    std::vector<URLQueryItem> queryItems;

    // A whole URL (scheme required), or none when the text is not one.
    static std::optional<URLParts> absolute(std::string_view text);
    // Any URL reference, relative ones included; none when the text is not one.
    static std::optional<URLParts> reference(std::string_view text);

    // The first item with that name, or none.
    const URLQueryItem* firstItem(std::string_view name) const;
    // Some item has that name and exactly that value.
    bool hasItem(std::string_view name, std::string_view value) const;

    bool operator==(const URLParts&) const = default;
};

// `text` with every valid %XX escape decoded; anything else is kept as it stands.
std::string percentDecoded(std::string_view text);

}  // namespace orvell

#pragma once

// One tab of one browser, as every "tabId" of the Browser tools names it: "tab_", the browser's
// wire text in lower case, "_", and the browser's own tab number in decimal (tab_safari_12).
// The identifier has no JSON form of its own; records carry its text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/protocol/connector/BrowserKind.hpp"

namespace orvell {

struct BrowserTabID {
    BrowserKind browser = BrowserKind::safari;
    std::int64_t nativeId = 0;  // the number the browser's extension reports for the tab

    // The text form. A negative number is written with its sign (and then does not read back).
    std::string string() const;

    // Reads a text form, or none. The text is split at every "_" with empty pieces dropped; it
    // must give exactly "tab", a lower-case browser name, and a decimal number from 0 to the
    // largest signed 64-bit value (an optional single sign and leading zeros are accepted, so
    // tab__chrome_+007 reads as Chrome tab 7).
    static std::optional<BrowserTabID> parse(std::string_view text);

    bool operator==(const BrowserTabID&) const = default;
    auto operator<=>(const BrowserTabID&) const = default;
};

}  // namespace orvell

template <>
struct std::hash<orvell::BrowserTabID> {
    std::size_t operator()(const orvell::BrowserTabID& id) const noexcept;
};

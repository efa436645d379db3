#pragma once

// The browsers the system supports; `chrome` stands for every Chromium-family browser.

#include <array>
#include <string_view>

#include "kit/protocol/json/JsonEnum.hpp"

namespace orvell {

enum class BrowserKind { safari, chrome };

template <>
struct JsonEnum<BrowserKind> {
    static constexpr std::array<EnumCase<BrowserKind>, 2> cases{{
        {BrowserKind::safari, "SAFARI"},
        {BrowserKind::chrome, "CHROME"},
    }};
};

// "Safari", "Chrome".
constexpr std::string_view displayName(BrowserKind kind) {
    return kind == BrowserKind::safari ? "Safari" : "Chrome";
}

// The bundle identifier of the browser application itself.
constexpr std::string_view bundleIdentifier(BrowserKind kind) {
    return kind == BrowserKind::safari ? "com.apple.Safari" : "com.google.Chrome";
}

}  // namespace orvell

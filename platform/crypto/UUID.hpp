#pragma once

// UUID: 16 bytes, made at random (version 4) and written in the canonical 36-character form:
// hexadecimal groups of 8, 4, 4, 4 and 12 digits joined by "-".

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvell {

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A random version-4 UUID (RFC 9562 variant).
    static UUID random();
    // The canonical form in either case; none for anything else.
    static std::optional<UUID> parse(std::string_view text);

    std::string uppercaseString() const;
    std::string lowercaseString() const;

    auto operator<=>(const UUID&) const = default;
};

}  // namespace orvell

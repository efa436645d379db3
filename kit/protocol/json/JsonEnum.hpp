#pragma once

// Enumerations with wire texts.
//
// An enumeration gets its JSON form by specialising JsonEnum with a table of (member, wire text)
// pairs, in the enumeration's documented order:
//
//   template <> struct JsonEnum<AccessLevel> {
//       static constexpr std::array<EnumCase<AccessLevel>, 3> cases{{
//           {AccessLevel::off, "OFF"}, {AccessLevel::read, "READ"}, {AccessLevel::write,
//           "WRITE"}}};
//   };
//
// Wire texts match exactly (case-sensitive). A table may add `static constexpr E unknown = ...;`
// to read any other text as that member instead of failing (the error codes do).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell {

template <class E>
struct EnumCase {
    E value;
    std::string_view text;
};

template <class E>
struct JsonEnum;  // specialised per enumeration

template <class E>
concept WireEnum = requires {
    JsonEnum<E>::cases;
    std::size(JsonEnum<E>::cases);
};

template <class E>
concept LenientWireEnum = WireEnum<E> && requires {
    { JsonEnum<E>::unknown } -> std::convertible_to<E>;
};

// The wire text of a member.
template <WireEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& c : JsonEnum<E>::cases) {
        if (c.value == value) {
            return c.text;
        }
    }
    return {};
}

// The member whose wire text is exactly `text`, or none.
template <WireEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& c : JsonEnum<E>::cases) {
        if (c.text == text) {
            return c.value;
        }
    }
    return std::nullopt;
}

// Every member in the table's order.
template <WireEnum E>
std::vector<E> allCases() {
    std::vector<E> out;
    for (const auto& c : JsonEnum<E>::cases) {
        out.push_back(c.value);
    }
    return out;
}

}  // namespace orvell

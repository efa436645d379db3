#pragma once

// VCardReader: the people of an address book in vCard form (versions 3.0 and 4.0, as contact
// tools on Linux keep them): folded lines, "item1." groups, parameters (quoted or not, TYPE lists)
// and text escapes. Only what names a person and reaches them is kept: FN, N, ORG, TEL (with
// whether it is a mobile number) and EMAIL.
//
// The text is outside input: ill-formed UTF-8 is repaired, a logical line longer than the limit
// is skipped, a contact keeps at most a bounded number of handles, a card without its END is
// dropped, and nothing throws but running out of memory.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell::messages {

struct VCardPhone {
    std::string number;   // as written, without a "tel:" prefix
    bool mobile = false;  // TYPE names CELL or IPHONE

    bool operator==(const VCardPhone&) const = default;
};

struct VCardContact {
    std::optional<std::string> formattedName{};   // FN
    std::optional<std::string> structuredName{};  // N: given name, then family name
    std::optional<std::string> organization{};    // ORG's first component
    std::vector<VCardPhone> phones{};
    std::vector<std::string> emails{};

    // FN, else N, else ORG; none when none of them has text.
    std::optional<std::string> displayName() const;

    bool operator==(const VCardContact&) const = default;
};

struct VCardReader {
    static constexpr std::size_t maximumFileBytes = 16 * 1024 * 1024;
    static constexpr std::size_t maximumLineBytes = 64 * 1024;
    static constexpr std::size_t maximumHandlesPerContact = 200;

    // The contacts of the text in order; reads at most maximumFileBytes of it.
    static std::vector<VCardContact> read(std::string_view text);
};

}  // namespace orvell::messages

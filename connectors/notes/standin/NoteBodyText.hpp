#pragma once

// The plain text of a note's HTML body, as the Notes app makes it when a body is written: the
// text of every element, a line ended after each div, p, h1 to h6 and li, a line break for each
// br, nothing from script, style or head. Line ends at the very end are dropped. Bodies come from
// outside: the parser never touches the network and loads no DTD, a NUL byte reads as U+FFFD, the
// result is always valid UTF-8, and a body over maximumBodyBytes is refused (none).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvell::notes {

inline constexpr std::size_t maximumBodyBytes = 16 * 1024 * 1024;

std::optional<std::string> noteBodyPlainText(std::string_view html);

// The note's name: the first line of its plain text.
std::string noteNameFromPlainText(std::string_view plainText);

}  // namespace orvell::notes

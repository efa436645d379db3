#pragma once

// Text rules of the Reminders tools: trimming Unicode white space (line ends included) from both
// ends, and lower-casing by the full Unicode case mapping without regard to a locale (ASCII takes
// a fast path). Ill-formed UTF-8 is never trimmed past and lower-cases to U+FFFD.

#include <string>
#include <string_view>

#include "kit/schemas/CharacterCount.hpp"  // trimmedWhiteSpace

namespace orvell::reminders {

std::string lowercased(std::string_view utf8);

}  // namespace orvell::reminders

#pragma once

// The Orvell web service's own address: the base of every service URL unless the application
// is pointed elsewhere, and the https address the system hands to the default browser.

#include <string_view>

namespace orvell {

// An https URL that names only a host.
inline constexpr std::string_view kServiceBaseURL = "https://orvell.app";

}  // namespace orvell

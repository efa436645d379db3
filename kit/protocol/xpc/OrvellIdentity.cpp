/*
 * Checks the build's team identifier at compile time, joins it into the names that carry it, and
 * maps bundle identifiers to program names. The joins need ORVELL_TEAM_IDENTIFIER to be a string
 * literal, since adjacent literals merge during compilation; the resulting views point at static
 * text and are set before any dynamic initialization runs.
 */
#include "kit/protocol/xpc/OrvellIdentity.hpp"

#include <array>
#include <utility>

#ifndef ORVELL_TEAM_IDENTIFIER
#error "ORVELL_TEAM_IDENTIFIER is set by the build"
#endif

namespace orvell {

namespace {

constexpr bool isTeamIdentifier(std::string_view text) {
    if (text.size() != 10) {
        return false;
    }
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

static_assert(isTeamIdentifier(ORVELL_TEAM_IDENTIFIER),
              "The team identifier is ten upper-case letters and digits");

// The size is written out: a count larger than the rows would leave empty pairs, and an empty
// identifier would then match one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPrograms{{
    {OrvellIdentity::appBundleIdentifier, "OrvellMac"},
    {OrvellIdentity::messagesBundleIdentifier, "OrvellMessages"},
    {OrvellIdentity::remindersBundleIdentifier, "OrvellReminders"},
    {OrvellIdentity::notesBundleIdentifier, "OrvellNotes"},
    {OrvellIdentity::photosBundleIdentifier, "OrvellPhotos"},
    {OrvellIdentity::browserBundleIdentifier, "OrvellBrowser"},
    {OrvellIdentity::filesBundleIdentifier, "OrvellFiles"},
    {OrvellIdentity::safariExtensionBundleIdentifier, "OrvellSafariExtension"},
}};

}  // namespace

const std::string_view OrvellIdentity::teamIdentifier = ORVELL_TEAM_IDENTIFIER;
const std::string_view OrvellIdentity::browserAppGroup = ORVELL_TEAM_IDENTIFIER ".app.orvell";
const std::string_view OrvellIdentity::browserBridgeServiceName =
    ORVELL_TEAM_IDENTIFIER ".app.orvell.browser-bridge";

std::optional<std::string_view> OrvellIdentity::programName(std::string_view bundleIdentifier) {
    // Exact comparison, case included. messagesMachServiceName has the same text as the Messages
    // bundle identifier, so it finds OrvellMessages too.
    for (const auto& [identifier, program] : kPrograms) {
        if (identifier == bundleIdentifier) {
            return program;
        }
    }
    return std::nullopt;
}

}  // namespace orvell

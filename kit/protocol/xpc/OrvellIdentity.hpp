#pragma once

// The fixed names by which the deliverables find and trust each other: bundle identifiers,
// service names, the browser application group, the native-messaging host name and the signing
// team. The team identifier is a build setting (ORVELL_TEAM_IDENTIFIER), never read from the
// running program.

#include <optional>
#include <string_view>

namespace orvell {

class OrvellIdentity {
public:
    OrvellIdentity() = delete;

    // Ten upper-case letters and digits: the team whose certificate signs every deliverable.
    static const std::string_view teamIdentifier;

    static constexpr std::string_view appBundleIdentifier = "com.quillon.Orvell.Mac";
    static constexpr std::string_view messagesBundleIdentifier = "com.quillon.Orvell.Mac.Messages";
    // The Messages agent's service: the same text as its bundle identifier.
    static constexpr std::string_view messagesMachServiceName = "com.quillon.Orvell.Mac.Messages";
    static constexpr std::string_view remindersBundleIdentifier =
        "com.quillon.Orvell.Mac.Reminders";
    static constexpr std::string_view notesBundleIdentifier = "com.quillon.Orvell.Mac.Notes";
    static constexpr std::string_view photosBundleIdentifier = "com.quillon.Orvell.Mac.Photos";
    // The Browser agent, also the program browsers start as their native-messaging host.
    static constexpr std::string_view browserBundleIdentifier = "com.quillon.Orvell.Mac.Browser";
    static constexpr std::string_view filesBundleIdentifier = "com.quillon.Orvell.Mac.Files";
    static constexpr std::string_view safariExtensionBundleIdentifier =
        "com.quillon.Orvell.Mac.SafariExtension";

    // The team identifier followed by ".app.orvell".
    static const std::string_view browserAppGroup;
    // The team identifier followed by ".app.orvell.browser-bridge": the bridge's service.
    static const std::string_view browserBridgeServiceName;

    static constexpr std::string_view chromeNativeHostName = "app.orvell.browser";

    // The file name of the program that carries a bundle identifier ("OrvellMessages" for the
    // Messages agent); every program is installed in one folder. None for any other identifier.
    static std::optional<std::string_view> programName(std::string_view bundleIdentifier);
};

}  // namespace orvell

#pragma once

// ServerConfiguration: the one Orvell web service a launch talks to, and the version texts the
// application reports about itself. The base URL is chosen once, when the configuration is made:
//
//   1. "--local" among the process's arguments: the development service, http://127.0.0.1:8795;
//   2. else the text under "OrvellBaseURL" in the user defaults, when it is a URL that
//      isAcceptableBaseURL accepts (https with a host, or http on 127.0.0.1 or localhost);
//   3. else the service's built-in address (kServiceBaseURL).
//
// Every service URL of the application (device connection, account requests, web pages) comes
// from here. URLs are texts; none of these operations fails.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/SystemVersion.hpp"

namespace orvell {
class UserDefaults;
}

namespace orvell::app {

struct ServerConfiguration {
    static constexpr std::string_view kLocalOption = "--local";
    static constexpr std::string_view kLocalBaseURL = "http://127.0.0.1:8795";
    static constexpr std::string_view kBaseURLDefaultsKey = "OrvellBaseURL";
    static constexpr std::string_view kDeviceConnectPath = "devices/connect";

    // The base of every service URL, used whole (port and path included).
    std::string baseURL;

    // From this process's arguments and the standard user defaults.
    ServerConfiguration();
    // From the given arguments and defaults.
    ServerConfiguration(std::span<const std::string> arguments, const UserDefaults& defaults);

    // `path` resolved against baseURL as a URL reference ("/setup" replaces the whole path,
    // "setup" the last segment, a full URL stands for itself); baseURL when it does not parse.
    std::string url(std::string_view path) const;
    // The device connection's WebSocket address: baseURL with "devices/connect" appended to its
    // path, its scheme "wss" when baseURL's is "https" and "ws" otherwise.
    std::string deviceConnectURL() const;
    // Whether `url` has baseURL's scheme, host (percent-encoded form) and port, each exactly;
    // no default ports are filled in. False for a text that is no URL.
    bool isSameOrigin(std::string_view url) const;

    // The operating system's version as major.minor.patch (see osVersionFrom).
    static std::string osVersion();
    // The application's "CFBundleShortVersionString" when it is a text, else "0".
    static std::string appVersion();
    // https with a non-empty host, or http with the host "127.0.0.1" or "localhost"; scheme and
    // host compared exactly as written.
    static bool isAcceptableBaseURL(std::string_view url);

    bool operator==(const ServerConfiguration&) const = default;
};

// The arguments this process was started with, the program first (from /proc/self/cmdline).
std::vector<std::string> currentProcessArguments();

// The version helpers live with the system's version (platform/system/SystemVersion.hpp).
using orvell::osVersionFrom;
using orvell::versionTriple;

}  // namespace orvell::app

#pragma once

// SystemVersion: the name and version of the running operating system, from os-release
// (/etc/os-release, else /usr/lib/os-release). Checks written against another system's version
// take one of these as a value, so tests pass in any version; on this system they name it and
// pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvell {

struct SystemVersion {
    // The name shown to the person: PRETTY_NAME, else NAME, else "Linux".
    std::string name = "Linux";
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    bool operator==(const SystemVersion&) const = default;

    // From os-release text; VERSION_ID gives the numbers ("12" is 12.0.0, "22.04" 22.4.0).
    static SystemVersion fromOsRelease(std::string_view text);
    // The running system; its name alone when os-release cannot be read.
    static SystemVersion current();
    // The value of one key of os-release text, unquoted; none when absent.
    static std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key);
};

}  // namespace orvell

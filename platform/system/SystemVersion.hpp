#pragma once

// The running system's name and version, as diagnostics show it and the device reports it: the
// distribution's os-release (PRETTY_NAME or NAME, and VERSION_ID as major.minor.patch), else the
// kernel's release that uname reports.

#include <optional>
#include <string>
#include <string_view>

namespace orvell {

struct SystemVersion {
    std::string name;     // "Debian GNU/Linux 12 (bookworm)"; "Linux" when os-release names none
    std::string version;  // "12.0.0"

    // From /etc/os-release (else /usr/lib/os-release) and uname.
    static SystemVersion current();
    static SystemVersion from(std::optional<std::string_view> osRelease,
                              std::optional<std::string_view> kernelRelease);

    // "Debian GNU/Linux 12 (bookworm), version 12.0.0".
    std::string description() const;

    bool operator==(const SystemVersion&) const = default;
};

// The first three dot-separated numbers of a release text, missing ones as 0 and each read from
// its leading digits ("22.04" gives 22.4.0, "6.1.0-18-amd64" gives 6.1.0, "12" gives 12.0.0);
// none when the text does not start with a number.
std::optional<std::string> versionTriple(std::string_view release);
// The system's version from the text of os-release (VERSION_ID, the distribution's release, is
// what a person knows as the system's version) or, when that has none, from the kernel release
// that uname reports; "0.0.0" when neither gives a number.
std::string osVersionFrom(std::optional<std::string_view> osRelease,
                          std::optional<std::string_view> kernelRelease);
// The value of one key of an os-release text, its quotes removed.
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key);

}  // namespace orvell

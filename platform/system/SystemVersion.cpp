#include "platform/system/SystemVersion.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <fstream>

namespace orvell {

namespace {

std::optional<std::string> readSmallFile(const char* path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    constexpr std::size_t kLimit = 64 * 1024;
    std::string text(kLimit, '\0');
    stream.read(text.data(), static_cast<std::streamsize>(kLimit));
    text.resize(static_cast<std::size_t>(stream.gcount()));
    return text;
}

}  // namespace

std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        while (!line.empty() &&
               (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") {
            continue;
        }
        std::string_view value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            unescaped.push_back(value[i]);
        }
        return unescaped;
    }
    return std::nullopt;
}

std::optional<std::string> versionTriple(std::string_view release) {
    std::string triple;
    for (int index = 0; index < 3; ++index) {
        std::size_t digits = 0;
        while (digits < release.size() && release[digits] >= '0' && release[digits] <= '9') {
            ++digits;
        }
        unsigned long long number = 0;
        if (digits > 0) {
            const auto [end, error] =
                std::from_chars(release.data(), release.data() + digits, number);
            if (error != std::errc()) {
                return std::nullopt;  // more digits than any version has
            }
        } else if (index == 0) {
            return std::nullopt;
        }
        if (index > 0) {
            triple += '.';
        }
        triple += std::to_string(number);
        // The version goes on only while each number is followed by a dot and another number.
        const bool more = digits > 0 && digits + 1 < release.size() && release[digits] == '.';
        release = more ? release.substr(digits + 1) : std::string_view();
    }
    return triple;
}

std::string osVersionFrom(std::optional<std::string_view> osRelease,
                          std::optional<std::string_view> kernelRelease) {
    if (osRelease) {
        if (auto id = osReleaseValue(*osRelease, "VERSION_ID")) {
            if (auto triple = versionTriple(*id)) {
                return *triple;
            }
        }
    }
    if (kernelRelease) {
        if (auto triple = versionTriple(*kernelRelease)) {
            return *triple;
        }
    }
    return "0.0.0";
}

SystemVersion SystemVersion::from(std::optional<std::string_view> osRelease,
                                  std::optional<std::string_view> kernelRelease) {
    SystemVersion system{"Linux", osVersionFrom(osRelease, kernelRelease)};
    if (osRelease) {
        if (auto name = osReleaseValue(*osRelease, "PRETTY_NAME"); name && !name->empty()) {
            system.name = *name;
        } else if (auto plain = osReleaseValue(*osRelease, "NAME"); plain && !plain->empty()) {
            system.name = *plain;
        }
    }
    return system;
}

SystemVersion SystemVersion::current() {
    std::optional<std::string> osRelease = readSmallFile("/etc/os-release");
    if (!osRelease) {
        osRelease = readSmallFile("/usr/lib/os-release");
    }
    std::optional<std::string> kernelRelease;
    if (utsname names{}; ::uname(&names) == 0) {
        kernelRelease = names.release;
    }
    return from(osRelease, kernelRelease);
}

std::string SystemVersion::description() const {
    return name + ", version " + version;
}

}  // namespace orvell

/*
 * Reads os-release text into a display name and three version numbers. The path that opens first
 * supplies the text, and each key is then looked up by a fresh scan from the top. Whatever is
 * missing or unreadable leaves the default value in place, so callers get a usable result without
 * an error.
 */
#include "platform/system/SystemVersion.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace orvell {

namespace {

std::optional<std::string> readText(const char* path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::string text;
    // os-release is a few hundred bytes; a larger file is not one.
    text.resize(64 * 1024);
    // A file shorter than the buffer sets the fail bit, yet gcount still holds the bytes that
    // arrived, so the text is trimmed to that count and the stream state is not tested.
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(stream.gcount()));
    return text;
}

// Shell-style quoting as os-release allows it: "..." with backslash escapes, '...' verbatim.
std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Drops the backslash and keeps the next character as it is; a backslash at the very
            // end has nothing to escape and stays.
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

}  // namespace

std::optional<std::string> SystemVersion::osReleaseValue(std::string_view text,
                                                         std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos && line.substr(0, equals) == key) {
            // The scan goes on after a match, so the last line with this key wins, as it would in
            // a shell.
            found = unquoted(line.substr(equals + 1));
        }
    }
    return found;
}

SystemVersion SystemVersion::fromOsRelease(std::string_view text) {
    SystemVersion version;
    // A key that is present but empty counts as absent here.
    if (auto pretty = osReleaseValue(text, "PRETTY_NAME"); pretty && !pretty->empty()) {
        version.name = *pretty;
    } else if (auto name = osReleaseValue(text, "NAME"); name && !name->empty()) {
        version.name = *name;
    }
    if (const auto id = osReleaseValue(text, "VERSION_ID")) {
        std::string_view rest = *id;
        std::int64_t* parts[] = {&version.major, &version.minor, &version.patch};
        // "22.04" gives 22, loses its dot, then gives 4 and ends, leaving patch at 0. Text after a
        // number, as in "12-rc", also ends the loop.
        for (std::int64_t* part : parts) {
            const auto [end, error] =
                std::from_chars(rest.data(), rest.data() + rest.size(), *part);
            if (error != std::errc()) {
                *part = 0;
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
            if (rest.empty() || rest.front() != '.') {
                break;
            }
            rest.remove_prefix(1);
        }
    }
    return version;
}

SystemVersion SystemVersion::current() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (const auto text = readText(path)) {
            return fromOsRelease(*text);
        }
    }
    return SystemVersion{};
}

}  // namespace orvell

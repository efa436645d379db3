#include "app/model/ServerConfiguration.hpp"

#include <sys/utsname.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <exception>
#include <fstream>

#include "app/model/BundleInformation.hpp"
#include "kit/protocol/setup/ServiceAddress.hpp"
#include "platform/files/UserDefaults.hpp"

namespace orvell::app {

namespace {

namespace urls = boost::urls;

// After an authority the path is empty or starts with "/". The URL library reads
// "http://127.0.0.1.example.com" as the host 127.0.0.1 followed by the path ".example.com";
// such a text is no URL here.
bool wellFormed(const urls::url_view& url) {
    return !url.has_authority() || url.encoded_path().empty() || url.encoded_path().front() == '/';
}

std::optional<urls::url_view> parseAbsolute(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed || !wellFormed(*parsed)) {
        return std::nullopt;
    }
    return *parsed;
}

std::optional<urls::url_view> parseReference(std::string_view text) {
    auto parsed = urls::parse_uri_reference(text);
    if (!parsed || !wellFormed(*parsed)) {
        return std::nullopt;
    }
    return *parsed;
}

// The host as written when the URL has a non-empty one.
std::optional<std::string_view> hostOf(const urls::url_view& url) {
    if (!url.has_authority() || url.encoded_host().empty()) {
        return std::nullopt;
    }
    return std::string_view(url.encoded_host());
}

// A port of nothing but digits, as a number; none when there is none; -1 when it is no port.
std::optional<long> portOf(const urls::url_view& url) {
    if (!url.has_port() || url.port().empty()) {
        return std::nullopt;
    }
    const std::string_view text = url.port();
    long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number > 65535) {
        return -1;
    }
    return number;
}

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

// The value of one key of an os-release text, its quotes removed.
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

}  // namespace

ServerConfiguration::ServerConfiguration()
    : ServerConfiguration(currentProcessArguments(), UserDefaults::standard()) {}

ServerConfiguration::ServerConfiguration(std::span<const std::string> arguments,
                                         const UserDefaults& defaults) {
    for (const std::string& argument : arguments) {
        if (argument == kLocalOption) {
            baseURL = kLocalBaseURL;
            return;
        }
    }
    if (auto stored = defaults.string(kBaseURLDefaultsKey);
        stored && isAcceptableBaseURL(*stored)) {
        baseURL = std::move(*stored);
        return;
    }
    baseURL = kServiceBaseURL;
}

bool ServerConfiguration::isAcceptableBaseURL(std::string_view text) {
    const auto parsed = parseAbsolute(text);
    if (!parsed) {
        return false;
    }
    const std::string_view scheme = parsed->scheme();
    const std::optional<std::string_view> host = hostOf(*parsed);
    if (scheme == "https") {
        return host.has_value();
    }
    if (scheme == "http") {
        return host == "127.0.0.1" || host == "localhost";
    }
    return false;
}

std::string ServerConfiguration::url(std::string_view path) const {
    try {
        const auto base = parseAbsolute(baseURL);
        const auto reference = parseReference(path);
        if (!base || !reference) {
            return baseURL;
        }
        urls::url resolved;
        if (!urls::resolve(*base, *reference, resolved)) {
            return baseURL;
        }
        return std::string(resolved.buffer());
    } catch (const std::exception&) {
        return baseURL;
    }
}

std::string ServerConfiguration::deviceConnectURL() const {
    std::string appended = baseURL;
    try {
        const auto base = parseAbsolute(baseURL);
        if (!base) {
            if (appended.empty() || appended.back() != '/') {
                appended += '/';
            }
            return appended + std::string(kDeviceConnectPath);
        }
        urls::url url(*base);
        std::string path(url.encoded_path());
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        path += kDeviceConnectPath;
        url.set_encoded_path(path);
        appended = std::string(url.buffer());
        url.set_scheme(base->scheme() == "https" ? "wss" : "ws");
        return std::string(url.buffer());
    } catch (const std::exception&) {
        return appended;
    }
}

bool ServerConfiguration::isSameOrigin(std::string_view text) const {
    const auto base = parseAbsolute(baseURL);
    const auto other = parseReference(text);
    if (!base || !other) {
        return false;
    }
    const std::optional<long> basePort = portOf(*base);
    const std::optional<long> otherPort = portOf(*other);
    if (basePort == -1 || otherPort == -1) {
        return false;
    }
    return base->has_scheme() == other->has_scheme() && base->scheme() == other->scheme() &&
           hostOf(*base) == hostOf(*other) && basePort == otherPort;
}

std::string ServerConfiguration::osVersion() {
    std::optional<std::string> osRelease = readSmallFile("/etc/os-release");
    if (!osRelease) {
        osRelease = readSmallFile("/usr/lib/os-release");
    }
    std::optional<std::string> kernelRelease;
    if (utsname names{}; ::uname(&names) == 0) {
        kernelRelease = names.release;
    }
    return osVersionFrom(osRelease, kernelRelease);
}

std::string ServerConfiguration::appVersion() {
    return BundleInformation::main().shortVersion().value_or("0");
}

std::vector<std::string> currentProcessArguments() {
    std::vector<std::string> arguments;
    std::ifstream stream("/proc/self/cmdline", std::ios::binary);
    std::string argument;
    while (std::getline(stream, argument, '\0')) {
        arguments.push_back(std::move(argument));
    }
    return arguments;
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

}  // namespace orvell::app

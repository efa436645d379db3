/*
 * Settles which service address a launch uses, builds and compares URLs against it, and works out
 * the version texts. URL text goes through one local parser, in an absolute or a reference mode,
 * so a host that begins with a dotted quad is read the same way when an address is accepted,
 * resolved or compared. The two URL builders answer the base address, or the text built so far,
 * instead of letting a URL library exception out. The version half reads os-release and the
 * kernel's release and hands both to a fallback chain that ends in zeros.
 */
#include "app/model/ServerConfiguration.hpp"

#include <sys/utsname.h>

#include <algorithm>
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

// After an authority the path is empty or starts with "/". The URL library reads a host that
// starts with a dotted quad ("https://10.0.0.1.nip.io") as the IPv4 address followed by a path
// (".nip.io"); such a host is read again here, whole, as a name, so "http://127.0.0.1.example.com"
// has the host "127.0.0.1.example.com". Any other path after an authority that does not start
// with "/" makes the text no URL here.
std::optional<urls::url> parse(std::string_view text, bool reference) {
    // The absolute form needs a scheme, so "/setup" parses only as a reference.
    const auto parsed = reference ? urls::parse_uri_reference(text) : urls::parse_uri(text);
    if (!parsed) {
        return std::nullopt;
    }
    const std::string_view path = parsed->encoded_path();
    if (!parsed->has_authority() || path.empty() || path.front() == '/') {
        return urls::url(*parsed);
    }
    // Only a bare IPv4 address can be the cut-off start of a name. Once a port has been read, the
    // leftover text follows the port and cannot belong to the host.
    if (parsed->host_type() != urls::host_type::ipv4 || parsed->has_port()) {
        return std::nullopt;
    }
    const std::size_t slash = path.find('/');
    const std::string_view rest = path.substr(0, slash);  // the host's rest and a port
    const std::size_t colon = rest.find(':');
    urls::url url;
    // The setters throw on text they refuse, such as a port with letters; the catch turns that
    // into no URL.
    try {
        if (parsed->has_scheme()) {
            url.set_scheme(parsed->scheme());
        }
        url.set_encoded_host_name(std::string(parsed->encoded_host()) +
                                  std::string(rest.substr(0, colon)));
        if (parsed->has_userinfo()) {
            url.set_encoded_userinfo(parsed->encoded_userinfo());
        }
        if (colon != std::string_view::npos) {
            url.set_port(rest.substr(colon + 1));
        }
        // Without a slash the position is npos, and substr would throw; the minimum makes the
        // remaining path empty instead.
        if (const std::string_view rooted = path.substr(std::min(slash, path.size()));
            rooted == "/") {
            url.set_path_absolute(true);  // the library writes a path set as "/" as "/./"
        } else if (!rooted.empty()) {
            url.set_encoded_path(rooted);
        }
        if (parsed->has_query()) {
            url.set_encoded_query(parsed->encoded_query());
        }
        if (parsed->has_fragment()) {
            url.set_encoded_fragment(parsed->encoded_fragment());
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Read again, the URL must write back as the very text (nothing escaped or dropped).
    if (std::string_view(url.buffer()) != text) {
        return std::nullopt;
    }
    return url;
}

std::optional<urls::url> parseAbsolute(std::string_view text) {
    return parse(text, false);
}

std::optional<urls::url> parseReference(std::string_view text) {
    return parse(text, true);
}

// The host as written when the URL has a non-empty one.
std::optional<std::string_view> hostOf(const urls::url_view_base& url) {
    // The answer is a view into the URL's own buffer, so it holds only while that URL lives
    // unchanged.
    if (!url.has_authority() || url.encoded_host().empty()) {
        return std::nullopt;
    }
    return std::string_view(url.encoded_host());
}

// Puts `placeholder` in place of a URL's host name and answers the name it had.
std::string standAside(urls::url& url, std::string_view placeholder) {
    // An IP address stays in place, since resolving cannot split it, and the empty answer is then
    // unused: no placeholder turns up in the result.
    if (!url.has_authority() || url.host_type() != urls::host_type::name) {
        return {};
    }
    std::string host(url.encoded_host());
    url.set_encoded_host_name(placeholder);
    return host;
}

// A port of nothing but digits, as a number; none when there is none; -1 when it is no port.
std::optional<long> portOf(const urls::url_view_base& url) {
    if (!url.has_port() || url.port().empty()) {
        return std::nullopt;
    }
    const std::string_view text = url.port();
    long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Overflow and numbers above 65535 both end as -1: ":70000" fits a long but is no port.
    // Leading zeros vanish, so ":0443" equals ":443".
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
    // Reads at most 64 KiB; gcount then trims the buffer to what arrived, as a shorter file ends
    // the read early.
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
        // The "=" must follow the key at once, so a longer key that merely begins with this one is
        // passed over. The first matching line decides.
        if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") {
            continue;
        }
        std::string_view value = line.substr(key.size() + 1);
        // Quotes go only as a matching pair; the size check keeps a lone quote from being taken as
        // both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the character after it kept as it is; one at the very end
            // has nothing to escape and stays.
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
    // All arguments are looked at before the defaults are read, so the option wins wherever it
    // stands. It must match whole: "--local=1" does not count.
    for (const std::string& argument : arguments) {
        if (argument == kLocalOption) {
            baseURL = kLocalBaseURL;
            return;
        }
    }
    // A stored text that is refused is passed over without a message, and the built-in address is
    // used.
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

// Resolves with placeholder hosts, then puts the real name back. A parse, resolve or setter
// failure gives baseURL unchanged, so callers cannot tell a failure from a path that resolves to
// the base.
std::string ServerConfiguration::url(std::string_view path) const {
    try {
        auto base = parseAbsolute(baseURL);
        auto reference = parseReference(path);
        if (!base || !reference) {
            return baseURL;
        }
        // Resolving reads the hosts again, and would split a name that starts with a dotted
        // quad: the names stand aside while the path is resolved.
        const std::string baseHost = standAside(*base, "base.invalid");
        const std::string referenceHost = standAside(*reference, "reference.invalid");
        urls::url resolved;
        if (!urls::resolve(*base, *reference, resolved)) {
            return baseURL;
        }
        if (resolved.encoded_host() == "base.invalid") {
            resolved.set_encoded_host_name(baseHost);
        } else if (resolved.encoded_host() == "reference.invalid") {
            resolved.set_encoded_host_name(referenceHost);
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
        // A base that does not parse still gets the path joined by exactly one added slash when it
        // lacks one, but keeps its scheme.
        if (!base) {
            if (appended.empty() || appended.back() != '/') {
                appended += '/';
            }
            return appended + std::string(kDeviceConnectPath);
        }
        urls::url url(*base);
        std::string path(url.encoded_path());
        // An empty path becomes "/devices/connect" and "/a" becomes "/a/devices/connect". Only the
        // path is replaced, so a query in the base stays behind it.
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        path += kDeviceConnectPath;
        url.set_encoded_path(path);
        // Kept before the scheme changes, so a failure in the next step still answers the full
        // path under the old scheme.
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
    // Checked before the comparison, because two unusable ports would otherwise be equal as -1.
    if (basePort == -1 || otherPort == -1) {
        return false;
    }
    // A relative reference parses but has no scheme, while the base has one, so "/setup" is not of
    // the same origin.
    return base->has_scheme() == other->has_scheme() && base->scheme() == other->scheme() &&
           hostOf(*base) == hostOf(*other) && basePort == otherPort;
}

std::string ServerConfiguration::osVersion() {
    std::optional<std::string> osRelease = readSmallFile("/etc/os-release");
    // The second place is tried only when the first cannot be opened, not when it lacks a version.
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
    // Each argument ends in a NUL, so the last one leaves no extra empty entry, while an empty
    // argument in between is kept. If the file cannot be opened the list is empty.
    while (std::getline(stream, argument, '\0')) {
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

// Reads up to three leading numbers and fills the missing ones with 0: "22.04" gives "22.4.0" and
// "6.8.0-45-generic" gives "6.8.0". Text that does not start with a digit gives none.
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

// The kernel's release steps in when VERSION_ID is missing and also when it holds no leading
// number.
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

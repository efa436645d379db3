/*
 * Checks how the app picks the address of its service, what URLs it builds on that address, and
 * which version texts it reports. Most tests are tables of inputs and exact expected texts, so a
 * new rule usually means a new row. Two helpers make the configurations: one goes through the
 * constructor with arguments and stored defaults, the other then overwrites the base address and
 * so gets round the constructor's choice. The tables for URL building and for origins use the
 * second, which lets them try bases the constructor would refuse.
 */
#include "app/model/ServerConfiguration.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/model/BundleInformation.hpp"
#include "app/model/OrvellHedge.hpp"
#include "kit/protocol/setup/DefaultBrowser.hpp"
#include "kit/protocol/setup/ServiceAddress.hpp"
#include "platform/files/UserDefaults.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using testing::TemporaryFolder;

// Written out instead of taken from kServiceBaseURL, so a change of the built-in address fails a
// test until it is made here as well.
constexpr const char* kBuiltIn = "https://orvell.app";

// A configuration made from these arguments and, when given, this "OrvellBaseURL" value.
ServerConfiguration configuration(std::vector<std::string> arguments,
                                  std::optional<JSONValue> stored = std::nullopt) {
    // The folder and the defaults go away when this function returns, so the constructor has to
    // read what it needs before then.
    TemporaryFolder temp;
    UserDefaults defaults(temp / "defaults.json");
    if (stored) {
        // Without a given value the key stays unset, which is a different case from a stored value
        // of the wrong type.
        defaults.set("OrvellBaseURL", *stored);
    }
    return ServerConfiguration(arguments, defaults);
}

// Sets the address after construction, so a base such as "not a url" stays as given instead of
// falling back to the built-in one.
ServerConfiguration withBase(std::string base) {
    ServerConfiguration made = configuration({});
    made.baseURL = std::move(base);
    return made;
}

// Two constants have to agree, and the built-in address must itself pass the check applied to
// stored ones.
TEST(ServerConfigurationTest, BuiltInAddressIsTheServiceWebSite) {
    EXPECT_EQ(kServiceBaseURL, kBuiltIn);
    EXPECT_EQ(DefaultBrowser::serviceWebSite, kServiceBaseURL);
    EXPECT_TRUE(ServerConfiguration::isAcceptableBaseURL(kServiceBaseURL));
}

TEST(ServerConfigurationTest, ChoosesTheBaseURL) {
    const std::string program = "/opt/orvell/OrvellMac";
    struct Case {
        std::vector<std::string> arguments;
        std::optional<JSONValue> stored;
        std::string expected;
    };
    const Case cases[] = {
        // The development service wins over anything stored.
        {{program, "--local"}, "https://staging.example.test", "http://127.0.0.1:8795"},
        {{program, "--no-helpers", "--local"}, std::nullopt, "http://127.0.0.1:8795"},
        {{program, "--local=1"}, std::nullopt, kBuiltIn},
        {{program, "--LOCAL"}, std::nullopt, kBuiltIn},
        {{"--local"}, std::nullopt, "http://127.0.0.1:8795"},
        // Nothing stored.
        {{program}, std::nullopt, kBuiltIn},
        {{}, std::nullopt, kBuiltIn},
        // Acceptable stored values are used whole.
        {{program}, "https://staging.example.test", "https://staging.example.test"},
        {{program}, "https://h.test:8443/api/?x=1", "https://h.test:8443/api/?x=1"},
        {{program}, "https://user@h.test/", "https://user@h.test/"},
        {{program}, "http://localhost:9000", "http://localhost:9000"},
        {{program}, "http://127.0.0.1:8795/base", "http://127.0.0.1:8795/base"},
        {{program}, "http://localhost", "http://localhost"},
        // A host that starts with a dotted quad is a name like any other.
        {{program}, "https://10.0.0.1.nip.io", "https://10.0.0.1.nip.io"},
        {{program},
         "https://u@10.0.0.1.nip.io:8443/api?x=1",
         "https://u@10.0.0.1.nip.io:8443/api?x=1"},
        {{program}, "https://1.2.3.4x/", "https://1.2.3.4x/"},
        // Everything else falls back, silently.
        {{program}, "http://192.168.1.20:8795", kBuiltIn},
        {{program}, "http://example.com", kBuiltIn},
        {{program}, "http://localhost.example.com", kBuiltIn},
        {{program}, "http://127.0.0.1.example.com", kBuiltIn},
        {{program}, "http://localhost@example.com", kBuiltIn},
        {{program}, "http://127.0.0.1.example.com:80/", kBuiltIn},
        {{program}, "http://127.0.0.1.nip.io:8795", kBuiltIn},
        {{program}, "https://10.0.0.1.nip.io:x/", kBuiltIn},
        {{program}, "https://10.0.0.1:443.nip.io/", kBuiltIn},
        {{program}, "https://10.0.0.1.nip%zz.io/", kBuiltIn},
        {{program}, "http://[::1]:8795", kBuiltIn},
        {{program}, "http://LOCALHOST:9000", kBuiltIn},
        {{program}, "http://local%68ost:9000", kBuiltIn},
        {{program}, "HTTPS://h.test", kBuiltIn},
        {{program}, "ftp://files.example.test", kBuiltIn},
        {{program}, "wss://h.test", kBuiltIn},
        {{program}, "https://", kBuiltIn},
        {{program}, "https:///path", kBuiltIn},
        {{program}, "https:h.test", kBuiltIn},
        {{program}, "http://", kBuiltIn},
        {{program}, "//h.test/api", kBuiltIn},
        {{program}, "h.test", kBuiltIn},
        {{program}, "not a url", kBuiltIn},
        {{program}, "https://h .test", kBuiltIn},
        {{program}, "", kBuiltIn},
        // Only a text counts.
        {{program}, JSONValue(true), kBuiltIn},
        {{program}, JSONValue(8795), kBuiltIn},
        {{program}, JSONValue(JSONArray{"https://h.test"}), kBuiltIn},
    };
    for (const Case& c : cases) {
        // Text for a failure message only; it tells a missing value from one of another type,
        // which the expected address alone would not show.
        const std::string stored =
            c.stored ? (c.stored->stringValue() ? *c.stored->stringValue() : "<not a text>")
                     : "<none>";
        EXPECT_EQ(configuration(c.arguments, c.stored).baseURL, c.expected) << stored;
    }
}

TEST(ServerConfigurationTest, DeviceConnectURL) {
    // The scheme is swapped and /devices/connect is added to the base's path. One slash joins the
    // two, so "/api" and "/api/" give the same result. A query stays behind the new path:
    // "/api?x=1" becomes "/api/devices/connect?x=1". Escapes such as %20 are not decoded.
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8795", "ws://127.0.0.1:8795/devices/connect"},
        {"https://orvell.app", "wss://orvell.app/devices/connect"},
        {"https://h.test/", "wss://h.test/devices/connect"},
        {"https://h.test/api", "wss://h.test/api/devices/connect"},
        {"https://h.test/api/", "wss://h.test/api/devices/connect"},
        {"https://h.test:8443/api?x=1", "wss://h.test:8443/api/devices/connect?x=1"},
        {"http://localhost:9000", "ws://localhost:9000/devices/connect"},
        {"https://10.0.0.1.nip.io", "wss://10.0.0.1.nip.io/devices/connect"},
        {"https://10.0.0.1.nip.io:8443/api", "wss://10.0.0.1.nip.io:8443/api/devices/connect"},
        {"https://h.test/a%20b", "wss://h.test/a%20b/devices/connect"},
        // Only exactly "https" becomes "wss".
        {"HTTPS://h.test", "ws://h.test/devices/connect"},
        {"ftp://h.test", "ws://h.test/devices/connect"},
        // A base that cannot be taken apart keeps its own form.
        {"not a url", "not a url/devices/connect"},
    };
    for (const auto& [base, expected] : cases) {
        EXPECT_EQ(withBase(base).deviceConnectURL(), expected) << base;
    }
}

TEST(ServerConfigurationTest, URLOfAPath) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    // Paths resolve as links on a web page do. A relative one replaces what follows the last slash
    // of the base, so "setup" on "/api" gives "/setup" but on "/api/" gives "/api/setup". A
    // leading slash replaces the whole path. Two slashes keep just the scheme, and a full URL
    // replaces everything, so the result can be on another host than the base.
    const Case cases[] = {
        {"https://h.test/api", "/setup", "https://h.test/setup"},
        {"https://h.test/api/", "setup", "https://h.test/api/setup"},
        {"https://h.test/api", "setup", "https://h.test/setup"},
        {"https://h.test", "/tools/mac_files", "https://h.test/tools/mac_files"},
        {"http://127.0.0.1:8795", "/", "http://127.0.0.1:8795/"},
        {"https://h.test/api/", "../setup?x=1#top", "https://h.test/setup?x=1#top"},
        {"https://h.test/api", "https://other.test/x", "https://other.test/x"},
        {"https://h.test/api", "", "https://h.test/api"},
        // An argument that does not parse gives the base.
        {"https://h.test/api", "a b", "https://h.test/api"},
        {"https://h.test/api", "%zz", "https://h.test/api"},
        {"https://h.test/api", "//1.2.3.4.evil.test/x", "https://1.2.3.4.evil.test/x"},
        {"https://10.0.0.1.nip.io/api/", "setup", "https://10.0.0.1.nip.io/api/setup"},
        {"https://10.0.0.1.nip.io/api", "/setup", "https://10.0.0.1.nip.io/setup"},
        {"https://h.test/api", "//1.2.3.4/x", "https://1.2.3.4/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withBase(c.base).url(c.path), c.expected) << c.base << " + " << c.path;
    }
}

TEST(ServerConfigurationTest, SameOrigin) {
    struct Case {
        const char* base;
        const char* url;
        bool expected;
    };
    const Case cases[] = {
        {"https://h.test", "https://h.test/any/path?q=1#f", true},
        {"https://h.test/api", "https://h.test", true},
        {"https://h.test", "https://h.test:443/", false},
        {"https://h.test:443", "https://h.test/", false},
        {"https://h.test:443", "https://h.test:0443/", true},
        {"https://h.test", "http://h.test/", false},
        {"https://h.test", "https://H.test/", false},
        {"https://h.test", "https://other.test/", false},
        {"https://h.test", "https://h.test.evil.test/", false},
        {"https://h.test", "https://h.test@evil.test/", false},
        {"http://127.0.0.1:8795", "http://127.0.0.1:8795/setup", true},
        {"http://127.0.0.1:8795", "http://127.0.0.1:8796/setup", false},
        {"http://127.0.0.1:8795", "http://localhost:8795/setup", false},
        {"https://h.test", "/relative/path", false},
        {"https://h.test", "about:blank", false},
        {"https://h.test", "https://h.test:99999/", false},
        {"https://1.2.3.4", "https://1.2.3.4/", true},
        {"https://1.2.3.4", "https://1.2.3.4.evil.test/", false},
        {"https://10.0.0.1.nip.io", "https://10.0.0.1.nip.io/setup?x=1", true},
        {"https://10.0.0.1.nip.io", "https://10.0.0.1/", false},
        {"https://10.0.0.1.nip.io", "https://10.0.0.1.nip.io.evil.test/", false},
        {"https://10.0.0.1.nip.io:8443", "https://10.0.0.1.nip.io:8443/x", true},
        {"https://10.0.0.1.nip.io:8443", "https://10.0.0.1.nip.io/x", false},
        {"https://h.test", "not a url", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withBase(c.base).isSameOrigin(c.url), c.expected) << c.base << " vs " << c.url;
    }
}

TEST(ServerConfigurationTest, ConfigurationsWithOneBaseAreEqual) {
    // One side comes from the flag and the other from a direct change of the address; they are
    // equal because the address is what counts, not how it was set.
    EXPECT_EQ(configuration({"--local"}), withBase("http://127.0.0.1:8795"));
    EXPECT_NE(configuration({"--local"}), configuration({}));
}

TEST(ServerConfigurationTest, AppVersionComesFromTheBundleInformation) {
    // An empty text is used as it is. A missing key, a number or a null gives "0", and
    // CFBundleVersion does not step in for the short version.
    const std::pair<JSONObject, const char*> cases[] = {
        {JSONObject{{"CFBundleShortVersionString", "2.3"}}, "2.3"},
        {JSONObject{{"CFBundleShortVersionString", ""}}, ""},
        {JSONObject{}, "0"},
        {JSONObject{{"CFBundleShortVersionString", 2.3}}, "0"},
        {JSONObject{{"CFBundleShortVersionString", nullptr}}, "0"},
        {JSONObject{{"CFBundleVersion", "230"}}, "0"},
    };
    for (const auto& [values, expected] : cases) {
        // appVersion is static and takes its values from the main bundle's information, so each
        // case puts its own in place for one turn of the loop.
        ScopedMainBundleInformation information{BundleInformation(values)};
        EXPECT_EQ(ServerConfiguration::appVersion(), expected);
    }
}

TEST(ServerConfigurationTest, VersionTriples) {
    // Takes up to three numbers from the start, stops at the first thing that doesn't continue
    // them and fills up with zeros. "22.04" gives 22 and 4, so "22.4.0"; "12..3" stops at the
    // empty part and gives "12.0.0". A text that doesn't start with a digit gives nothing, and
    // neither does a number too long for an integer.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"12", "12.0.0"},
        {"22.04", "22.4.0"},
        {"15.4.1", "15.4.1"},
        {"15.4.0", "15.4.0"},
        {"6.1.0-18-amd64", "6.1.0"},
        {"6.5.0-1025-oem", "6.5.0"},
        {"6.8.9-arch1-1", "6.8.9"},
        {"3.19.1.4", "3.19.1"},
        {"5.15", "5.15.0"},
        {"5.15+", "5.15.0"},
        {"12.", "12.0.0"},
        {"12..3", "12.0.0"},
        {"2024.01", "2024.1.0"},
        {"007", "7.0.0"},
        {"rolling", std::nullopt},
        {"", std::nullopt},
        {".12", std::nullopt},
        {"v12", std::nullopt},
        {"123456789012345678901234567890", std::nullopt},
    };
    for (const auto& [release, expected] : cases) {
        EXPECT_EQ(versionTriple(release), expected) << release;
    }
}

TEST(ServerConfigurationTest, OperatingSystemVersionPrefersTheDistributionRelease) {
    // Besides the wanted key this has PRETTY_NAME and VERSION, which mention 12 too, so a loose
    // search for the word VERSION could read the wrong line.
    const char* debian =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n";
    struct Case {
        std::optional<std::string_view> osRelease;
        std::optional<std::string_view> kernel;
        const char* expected;
    };
    // The value may be in double quotes, single quotes or none, with spaces around the line or a
    // carriage return after it. The key must match whole, so VERSION_ID_LIKE is passed over, and
    // so is a commented line. If neither source yields a version, the result is "0.0.0" and not an
    // empty text.
    const Case cases[] = {
        {debian, "6.1.0-18-amd64", "12.0.0"},
        {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", "6.5.0-1025-oem", "22.4.0"},
        {"VERSION_ID='3.19.1'\r\n", std::nullopt, "3.19.1"},
        {"  VERSION_ID=15.4.1  \n", std::nullopt, "15.4.1"},
        {"# VERSION_ID=9\nVERSION_ID=10\n", std::nullopt, "10.0.0"},
        {"VERSION_ID_LIKE=9\n", "6.1.0", "6.1.0"},
        // A rolling distribution has no release of its own: the kernel's stands in.
        {"ID=arch\nBUILD_ID=rolling\n", "6.8.9-arch1-1", "6.8.9"},
        {"VERSION_ID=\"rolling\"\n", "6.8.9-arch1-1", "6.8.9"},
        {std::nullopt, "6.1.0-18-amd64", "6.1.0"},
        {std::nullopt, "unknown", "0.0.0"},
        {std::nullopt, std::nullopt, "0.0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(osVersionFrom(c.osRelease, c.kernel), c.expected)
            << c.osRelease.value_or("<none>");
    }
    // Reads the machine the test runs on, so only the shape of the answer can be checked: three
    // numbers with dots between them.
    EXPECT_TRUE(std::regex_match(ServerConfiguration::osVersion(), std::regex(R"(\d+\.\d+\.\d+)")))
        << ServerConfiguration::osVersion();
}

TEST(ServerConfigurationTest, AccentColour) {
    EXPECT_EQ(OrvellHedge::name, "OrvellHedge");
    // The flag chooses between two fixed colours; both are pinned here, so a change to either has
    // to be made in this test too.
    EXPECT_EQ(OrvellHedge::color(false), (SRGBColor{45, 92, 67, 1}));
    EXPECT_EQ(OrvellHedge::color(true), (SRGBColor{47, 106, 74, 1}));
}

}  // namespace
}  // namespace orvell::app

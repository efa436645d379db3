#pragma once

// Which browser the person uses: the application the system opens web links with, reduced to a
// supported BrowserKind with a name to show and its bundle identifier. Every Chromium-family
// browser of the table counts as chrome, since they all take the same extension.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/protocol/connector/BrowserKind.hpp"
#include "kit/protocol/setup/ServiceAddress.hpp"

namespace orvell {

// What the system tells about an installed application.
struct ApplicationBundle {
    std::optional<std::string> identifier;
    std::optional<std::string> displayName;  // the name it shows, when it declares one
    std::optional<std::string> name;         // its short name, when it declares one

    bool operator==(const ApplicationBundle&) const = default;
};

// How an application is drawn: a name of the desktop's icon theme, or the absolute path of an
// image file.
struct ApplicationIcon {
    enum class Kind { themeName, file };
    Kind kind = Kind::themeName;
    std::string value;

    static ApplicationIcon themeName(std::string name) {
        return ApplicationIcon{Kind::themeName, std::move(name)};
    }
    static ApplicationIcon file(std::string path) {
        return ApplicationIcon{Kind::file, std::move(path)};
    }

    bool operator==(const ApplicationIcon&) const = default;
};

// The system's answers about applications; tests give their own.
class ApplicationWorkspace {
public:
    virtual ~ApplicationWorkspace() = default;
    // Where the application that would open `url` lives, or none.
    virtual std::optional<std::string> applicationToOpen(std::string_view url) const = 0;
    // The bundle at that location, or none when it does not open.
    virtual std::optional<ApplicationBundle> bundle(std::string_view location) const = 0;
    // The icon of the application with that bundle identifier; none when it is not installed or
    // has none (the default knows no icons).
    virtual std::optional<ApplicationIcon> icon(std::string_view bundleIdentifier) const;
};

struct DefaultBrowser {
    // The service's web site: any https address that the system hands to the default browser.
    static constexpr std::string_view serviceWebSite = kServiceBaseURL;

    BrowserKind kind = BrowserKind::safari;
    std::string name;  // as the browser names itself
    std::string bundleIdentifier;

    // The kind of the browser with that bundle identifier (compared case-sensitively), or none
    // when it is not supported.
    static std::optional<BrowserKind> kindForBundleIdentifier(std::string_view identifier);

    // The name the Chromium table gives that identifier, or none.
    static std::optional<std::string_view> chromiumName(std::string_view identifier);

    // The browser that opens `webSite`, or none when it cannot be found or is not supported.
    // Only reads.
    static std::optional<DefaultBrowser> current(const ApplicationWorkspace& workspace,
                                                 std::string_view webSite = serviceWebSite);

    bool operator==(const DefaultBrowser&) const = default;
};

}  // namespace orvell

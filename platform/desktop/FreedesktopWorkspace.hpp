#pragma once

// The application workspace of a freedesktop system: the application that opens a URL is the
// default handler of its scheme ("x-scheme-handler/https") in the mimeapps.list files of the XDG
// config and data folders, or, when none names an installed one, what
// `xdg-settings get default-web-browser` answers for web links. Applications are desktop entries;
// their identifiers are mapped to the identifiers the browser kinds are known by.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/setup/DefaultBrowser.hpp"

namespace orvell {

class FreedesktopWorkspace final : public ApplicationWorkspace {
public:
    struct Settings {
        std::string configHome;               // $XDG_CONFIG_HOME
        std::vector<std::string> configDirs;  // $XDG_CONFIG_DIRS
        std::string dataHome;                 // $XDG_DATA_HOME
        std::vector<std::string> dataDirs;    // $XDG_DATA_DIRS
        std::vector<std::string> desktops;    // $XDG_CURRENT_DESKTOP, in lower case
        // The program asked for the default web browser when no mimeapps.list names one (run
        // directly, found on PATH, never through a shell); none asks no program.
        std::optional<std::string> xdgSettingsProgram = "xdg-settings";
        std::chrono::milliseconds programTimeLimit{5000};
    };

    explicit FreedesktopWorkspace(Settings settings) : settings_(std::move(settings)) {}

    // The settings of this process's environment, with the freedesktop defaults for unset
    // variables.
    static Settings settingsFromEnvironment();

    // The path of the desktop entry that opens `url`, or none.
    std::optional<std::string> applicationToOpen(std::string_view url) const override;
    // The desktop entry at that path: its identifier (mapped, see above) and its "Name"; none when
    // it cannot be read, is no application or is hidden.
    std::optional<ApplicationBundle> bundle(std::string_view location) const override;

    // The identifier a desktop entry id ("google-chrome.desktop") is known by: the browsers'
    // own identifiers for the supported Chromium family, else the id without ".desktop".
    static std::string identifierForDesktopId(std::string_view desktopId);

private:
    std::optional<std::string> installedEntry(std::string_view desktopId) const;
    std::optional<std::string> askXdgSettings() const;

    Settings settings_;
};

}  // namespace orvell

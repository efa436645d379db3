#pragma once

// The application workspace of a freedesktop system: the application that opens a URL is the
// default handler of its scheme ("x-scheme-handler/https") in the mimeapps.list files of the XDG
// config and data folders, or, when none names an installed one, what
// `xdg-settings get default-web-browser` answers for web links. Applications are desktop entries;
// their identifiers are mapped to the identifiers the browser kinds are known by, and the
// system applications a connector serves to their Linux counterparts: the file manager is the
// default handler of folders, the reminders app the one of calendar files; Messages, Notes and
// Photos are our stand-ins, which have only their icons. Only desktop entries under the
// "applications" folders of the XDG data folders are read.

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

    // The icon of the application with that bundle identifier: its desktop entry's "Icon", or
    // our own for the stand-ins; none for Safari and for identifiers not mapped.
    std::optional<ApplicationIcon> icon(std::string_view bundleIdentifier) const override;

    // The identifier a desktop entry id ("google-chrome.desktop") is known by: the browsers'
    // own identifiers for the supported Chromium family, else the id without ".desktop".
    static std::string identifierForDesktopId(std::string_view desktopId);

    // The desktop entry of the application with that bundle identifier, as written in it.
    struct ApplicationEntry {
        std::string path;
        std::optional<std::string> exec;  // "Exec", its escapes kept
        std::optional<std::string> icon;  // "Icon", unescaped
    };
    // None when the identifier is not mapped, or its entry is missing, hidden or no application.
    std::optional<ApplicationEntry> application(std::string_view bundleIdentifier) const;

    // The program and arguments of an "Exec" value, split by the Desktop Entry rules (escapes,
    // double quotes), with the field codes dropped since nothing is opened with the program. None
    // when it cannot be split safely: a character a shell would read outside quotes, a field code
    // inside quotes or one not known, an unfinished quote, or a program given by a relative
    // path.
    static std::optional<std::vector<std::string>> execArguments(std::string_view exec);

private:
    std::optional<std::string> installedEntry(std::string_view desktopId) const;
    // The first installed default application of a MIME type in the mimeapps.list files.
    std::optional<std::string> defaultHandler(std::string_view mimeType) const;
    std::optional<std::string> askXdgSettings() const;

    Settings settings_;
};

}  // namespace orvell

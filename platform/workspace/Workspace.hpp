#pragma once

// Workspace: what the application asks of the desktop: open a web or mail link, open one of its
// own folders, show an item in its folder, open an application. DesktopWorkspace opens links and
// folders with `xdg-open`, shows items through the file manager's D-Bus interface, and starts
// applications from their desktop entries; every program is started directly with an argument
// vector, never through a shell.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell {

class FreedesktopWorkspace;

class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens an http, https or mailto URL; any other scheme is not opened (false).
    virtual bool openURL(std::string_view url) = 0;
    // Opens a folder the application names.
    virtual bool openFolder(const std::filesystem::path& folder) = 0;
    // Shows an item selected in its folder, or at least opens the folder it is in.
    virtual bool reveal(const std::filesystem::path& item) = 0;
    // Opens the application with that bundle identifier; false when none is found.
    virtual bool openApplication(std::string_view bundleIdentifier) = 0;

    // Whether the URL's scheme is one that may be opened (http, https, mailto; any case).
    static bool isOpenableURL(std::string_view url);
};

class DesktopWorkspace final : public Workspace {
public:
    // Starts a program with its arguments, without waiting; answers whether it started.
    using Launcher = std::function<bool(const std::vector<std::string>&)>;

    struct Options {
        // Defaults to starting the program directly (posix_spawnp).
        Launcher launcher;
        // Where applications are found; none opens no application. Outlives the workspace.
        const FreedesktopWorkspace* applications = nullptr;
        // The D-Bus address of the session bus that `reveal` asks; none takes this session's.
        std::optional<std::string> sessionBus;
        // How long `reveal` waits for the file manager before it opens the folder instead.
        std::chrono::milliseconds fileManagerTimeout{2000};
    };

    explicit DesktopWorkspace(Launcher launcher = {});
    explicit DesktopWorkspace(Options options);

    bool openURL(std::string_view url) override;
    bool openFolder(const std::filesystem::path& folder) override;
    // Asks the file manager to select the item; with no session bus or no answer in time,
    // opens its folder. An item that is not an absolute path or holds a control character
    // starts nothing (false).
    bool reveal(const std::filesystem::path& item) override;
    // Starts the program of the application's desktop entry. An "Exec" that cannot be split
    // safely starts nothing: false, and "Couldn't start <id>" is logged.
    bool openApplication(std::string_view bundleIdentifier) override;

    static bool spawnDetached(const std::vector<std::string>& arguments);
    // "file://" and the path, each byte but the unreserved ones and "/" percent-encoded.
    static std::string fileURI(const std::filesystem::path& absolutePath);

private:
    Options options_;
};

}  // namespace orvell

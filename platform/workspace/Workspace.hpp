#pragma once

// Workspace: what the application asks of the desktop: open a web or mail link, open one of its
// own folders, show an item in its folder, open an application. DesktopWorkspace does it with
// `xdg-open`, started directly with an argument vector, never through a shell.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens an http, https or mailto URL; any other scheme is not opened (false).
    virtual bool openURL(std::string_view url) = 0;
    // Opens a folder the application names.
    virtual bool openFolder(const std::filesystem::path& folder) = 0;
    // Shows an item by opening the folder it is in.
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

    // `launcher` defaults to starting the program directly (posix_spawnp).
    explicit DesktopWorkspace(Launcher launcher = {});

    bool openURL(std::string_view url) override;
    bool openFolder(const std::filesystem::path& folder) override;
    bool reveal(const std::filesystem::path& item) override;
    bool openApplication(std::string_view bundleIdentifier) override;

    static bool spawnDetached(const std::vector<std::string>& arguments);

private:
    Launcher launcher_;
};

}  // namespace orvell

#pragma once

// Writes the native-messaging host manifest that lets each installed Chromium-family browser
// start Orvell's host for the Orvell extension, and tells which browsers have the current one.
// A browser's folder lies under the person's configuration folder (userConfigFolder()); its
// manifest is <folder>/NativeMessagingHosts/app.orvell.browser.json. Nothing here throws: a
// browser that is not installed or whose manifest cannot be written is left out of the answer.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvell::browser {

struct ChromeNativeHostInstaller {
    // The supported browsers' folders, relative to the configuration folder, in this order:
    // Chrome, Chrome Beta, Chrome Dev, Chrome Canary, Chrome for Testing, Chromium, Brave, Edge.
    static const std::array<std::string_view, 8> browserFolders;

    // The manifest's bytes: pretty JSON with sorted keys and plain slashes. Empty for a host
    // path that is not UTF-8.
    static std::string manifest(std::string_view hostPath);
    // Writes the manifest where a browser is installed and it differs; answers the folders
    // whose manifest is in place afterwards, in list order.
    static std::vector<std::string> install(std::string_view hostPath,
                                            const std::filesystem::path& configFolder);
    // The folders whose manifest file holds exactly the current manifest; writes nothing.
    static std::vector<std::string> installed(std::string_view hostPath,
                                              const std::filesystem::path& configFolder);
    // <configFolder>/<browserFolder>/NativeMessagingHosts/app.orvell.browser.json.
    static std::filesystem::path manifestFile(const std::filesystem::path& configFolder,
                                              std::string_view browserFolder);
};

}  // namespace orvell::browser

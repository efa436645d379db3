/*
 * Builds a list of checks in a fixed order: the system, Chrome's native host, then the Safari and
 * Chrome extensions. A failed check is an entry with its reason and doesn't stop the ones after
 * it. Browser state is read from the broker as it stands, without sending a command or waiting for
 * a poll.
 */
#include "connectors/browser/BrowserDiagnostics.hpp"

#include <cctype>

#include "connectors/browser/ChromeNativeHostInstaller.hpp"
#include "kit/protocol/json/JsonEnum.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/system/SystemVersion.hpp"

namespace orvell::browser {

Task<std::vector<DiagnosticCheck>> BrowserDiagnostics::run(std::shared_ptr<BrowserBroker> broker,
                                                           std::string hostPath) {
    std::vector<DiagnosticCheck> checks;
    // Nothing here depends on the system's version: the check names the system and passes.
    checks.push_back({"os-version", "macOS version", true, SystemVersion::current().description()});

    const std::vector<std::string> folders =
        ChromeNativeHostInstaller::installed(hostPath, userConfigFolder());
    std::string placed;
    for (const std::string& folder : folders) {
        placed += (placed.empty() ? "" : ", ") + folder;
    }
    // One folder is enough to pass, and the detail then lists them all, separated by commas. An
    // empty list has two possible causes that can't be told apart here, so the text names both.
    checks.push_back({"chrome-native-host", "Chrome can start Orvell Browser (native messaging)",
                      !folders.empty(),
                      folders.empty() ? "No Chromium browser found in Application Support, or "
                                        "the manifest couldn't be written"
                                      : placed});

    for (BrowserKind browser : {BrowserKind::safari, BrowserKind::chrome}) {
        std::string id(rawValue(browser));
        for (char& c : id) {
            // The cast to unsigned char is needed because `tolower` is undefined for negative
            // values other than EOF.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const bool connected = broker->isConnected(browser);
        const std::optional<std::string> version = broker->extensionVersion(browser);
        std::optional<std::string> detail;
        // Connection decides first, so a version remembered from earlier polls isn't shown for a
        // browser that has gone quiet. A connected browser with no known version passes without a
        // detail.
        if (!connected) {
            detail = "Not heard from in the last " +
                     std::to_string(BrowserBroker::connectedWindow.count()) + " seconds";
        } else if (version) {
            detail = "Extension " + *version;
        }
        checks.push_back({id + "-extension",
                          std::string(displayName(browser)) + " extension connected", connected,
                          std::move(detail)});
    }
    co_return checks;
}

}  // namespace orvell::browser

/*
 * Works out which recognised browser opens a given web address. The address is checked first, then
 * the workspace supplies the application's location and the bundle found there, whose identifier
 * must map to a browser kind. A gap at any of these steps ends with no result. The name is settled
 * last and cannot fail, because built-in names stand in for a bundle without one.
 */
#include "kit/protocol/setup/DefaultBrowser.hpp"

#include <array>
#include <utility>

#include "kit/protocol/setup/URLParts.hpp"

namespace orvell {

namespace {

// Each entry does two jobs: its identifier makes a browser count as chrome, and its name is the
// fallback when the bundle gives none.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kChromiumBrowsers{{
    {"com.google.Chrome", "Google Chrome"},
    {"com.google.Chrome.beta", "Google Chrome Beta"},
    {"com.google.Chrome.dev", "Google Chrome Dev"},
    {"com.google.Chrome.canary", "Google Chrome Canary"},
    {"org.chromium.Chromium", "Chromium"},
    {"com.brave.Browser", "Brave Browser"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
}};

}  // namespace

std::optional<std::string_view> DefaultBrowser::chromiumName(std::string_view identifier) {
    for (const auto& [id, name] : kChromiumBrowsers) {
        if (id == identifier) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<BrowserKind> DefaultBrowser::kindForBundleIdentifier(std::string_view identifier) {
    // The prefix test also accepts preview identifiers with a suffix, while Safari itself must
    // match exactly.
    if (identifier == "com.apple.Safari" ||
        identifier.starts_with("com.apple.SafariTechnologyPreview")) {
        return BrowserKind::safari;
    }
    if (chromiumName(identifier)) {
        return BrowserKind::chrome;
    }
    return std::nullopt;
}

std::optional<ApplicationIcon> ApplicationWorkspace::icon(std::string_view) const {
    return std::nullopt;
}

std::optional<DefaultBrowser> DefaultBrowser::current(const ApplicationWorkspace& workspace,
                                                      std::string_view webSite) {
    const auto url = URLParts::absolute(webSite);
    // A plain http address or one without a host stops here, before the workspace is asked.
    if (!url || url->scheme != "https" || !url->host || url->host->empty()) {
        return std::nullopt;
    }
    const auto location = workspace.applicationToOpen(webSite);
    if (!location) {
        return std::nullopt;
    }
    const auto bundle = workspace.bundle(*location);
    if (!bundle || !bundle->identifier) {
        return std::nullopt;
    }
    const auto kind = kindForBundleIdentifier(*bundle->identifier);
    if (!kind) {
        return std::nullopt;
    }
    std::string name;
    if (bundle->displayName) {
        name = *bundle->displayName;
    } else if (bundle->name) {
        name = *bundle->name;
    } else if (const auto tableName = chromiumName(*bundle->identifier)) {
        name = std::string(*tableName);
    } else {
        // Only the safari kind gets this far, since an identifier of kind chrome is found in the
        // table above.
        name = std::string(displayName(*kind));
    }
    return DefaultBrowser{*kind, std::move(name), *bundle->identifier};
}

}  // namespace orvell

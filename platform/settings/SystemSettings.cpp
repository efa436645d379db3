/*
 * Answers false to each request without looking at its argument, so callers learn that nothing
 * opened.
 */
#include "platform/settings/SystemSettings.hpp"

namespace orvell {

bool NoSystemSettings::openPrivacyPane(PermissionKind) {
    return false;
}

bool NoSystemSettings::openLoginItems() {
    return false;
}

bool NoSystemSettings::openBrowserExtensionSettings(std::string_view) {
    return false;
}

}  // namespace orvell

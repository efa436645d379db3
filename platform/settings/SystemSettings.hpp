#pragma once

// SystemSettings: the places of the desktop's own settings that the setup steps send the person
// to: the privacy setting behind one permission, the programs that start at login, and a
// browser extension's own settings. Each answers whether anything opened. NoSystemSettings opens
// nothing: the terminal program and tests use it, and the desktop brings its own.

#include <string_view>

#include "kit/protocol/connector/ConnectorManifest.hpp"

namespace orvell {

class SystemSettings {
public:
    virtual ~SystemSettings() = default;
    virtual bool openPrivacyPane(PermissionKind kind) = 0;
    virtual bool openLoginItems() = 0;
    virtual bool openBrowserExtensionSettings(std::string_view extensionId) = 0;
};

class NoSystemSettings final : public SystemSettings {
public:
    bool openPrivacyPane(PermissionKind kind) override;
    bool openLoginItems() override;
    bool openBrowserExtensionSettings(std::string_view extensionId) override;
};

}  // namespace orvell

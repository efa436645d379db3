#pragma once

// A computer as the setup view models see it in tests: no application opens web links (so no
// default browser is known) and every request to open something "works" without a trace.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kit/protocol/setup/DefaultBrowser.hpp"
#include "platform/workspace/Workspace.hpp"

namespace orvell::testing {

class NoApplications final : public ApplicationWorkspace {
public:
    std::optional<std::string> applicationToOpen(std::string_view) const override {
        return std::nullopt;
    }
    std::optional<ApplicationBundle> bundle(std::string_view) const override {
        return std::nullopt;
    }
};

class QuietWorkspace final : public Workspace {
public:
    bool openURL(std::string_view) override { return true; }
    bool openFolder(const std::filesystem::path&) override { return true; }
    bool reveal(const std::filesystem::path&) override { return true; }
    bool openApplication(std::string_view) override { return false; }
};

}  // namespace orvell::testing

#pragma once

// FakeLoginItems: login items kept in memory. Each name has a status (notRegistered until set);
// registering sets it to `statusAfterRegister` or throws `registerError`; every call is noted.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loginitems/LoginItems.hpp"

namespace orvell::testing {

class FakeLoginItems final : public LoginItems {
public:
    std::map<std::string, LoginItemStatus, std::less<>> statuses;
    LoginItemStatus statusAfterRegister = LoginItemStatus::enabled;
    std::optional<std::string> registerError;
    std::optional<std::string> restartError;
    // "register <name>", "unregister <name>", "restart <name>", in order.
    std::vector<std::string> calls;

    LoginItemStatus status(std::string_view plistName) const override {
        auto found = statuses.find(plistName);
        return found == statuses.end() ? LoginItemStatus::notRegistered : found->second;
    }
    void registerItem(std::string_view plistName) override {
        calls.push_back("register " + std::string(plistName));
        if (registerError) {
            throw LoginItemError(*registerError);
        }
        statuses[std::string(plistName)] = statusAfterRegister;
    }
    void unregisterItem(std::string_view plistName) override {
        calls.push_back("unregister " + std::string(plistName));
        statuses[std::string(plistName)] = LoginItemStatus::notRegistered;
    }
    Task<void> restart(std::string plistName) override {
        calls.push_back("restart " + plistName);
        if (restartError) {
            throw LoginItemError(*restartError);
        }
        co_return;
    }
};

}  // namespace orvell::testing

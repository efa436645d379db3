#pragma once

// HelperRegistration: the application's handle on one connector agent in the system's login
// items: registers it (never again once it is enabled or waiting for approval), answers its
// status with a line for the person, restarts it, unregisters it and finds its program.
//
// With "--no-helpers" among the process's arguments (read once per process) nothing is
// registered or restarted; the status is still read. Main thread only.

#include <filesystem>
#include <span>
#include <string>

#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "platform/loginitems/LoginItems.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell::app {

class HelperStatus {
public:
    enum class Kind { failed, enabled, requiresApproval, notRegistered, notFound };

    static HelperStatus failed(std::string description) {
        return HelperStatus(Kind::failed, std::move(description));
    }
    static HelperStatus enabled() { return HelperStatus(Kind::enabled); }
    static HelperStatus requiresApproval() { return HelperStatus(Kind::requiresApproval); }
    static HelperStatus notRegistered() { return HelperStatus(Kind::notRegistered); }
    static HelperStatus notFound() { return HelperStatus(Kind::notFound); }
    // The login items' own status; any value beyond the four known ones is notFound.
    static HelperStatus from(LoginItemStatus status);

    Kind kind() const { return kind_; }
    // The error's description, for `failed`; empty otherwise.
    const std::string& failure() const { return failure_; }
    // The line the person sees ("On", "Couldn't start: ...").
    std::string text() const;

    // Same case and, for `failed`, equal texts.
    bool operator==(const HelperStatus&) const = default;

private:
    explicit HelperStatus(Kind kind, std::string failure = {})
        : kind_(kind), failure_(std::move(failure)) {}

    Kind kind_;
    std::string failure_;
};

class HelperRegistration {
public:
    static constexpr std::string_view kNoHelpersOption = "--no-helpers";

    // `loginItems` outlives the registration. `noHelpers` defaults to this process's option.
    HelperRegistration(ConnectorDescriptor descriptor, LoginItems& loginItems);
    HelperRegistration(ConnectorDescriptor descriptor, LoginItems& loginItems, bool noHelpers);

    // Whether any argument is exactly "--no-helpers".
    static bool noHelpersOption(std::span<const std::string> arguments);
    // This process's "--no-helpers", read at the first call and kept.
    static bool processHasNoHelpersOption();

    // Registers the agent unless it is enabled or waiting for approval (or "--no-helpers"), and
    // answers its status read afterwards. Never throws: a refusal becomes `failed`.
    HelperStatus registerHelper() const;
    // Stops the agent and starts it again; ends once it has been started (nothing with
    // "--no-helpers"). Throws LoginItemError when it can't be started.
    Task<void> restart() const;
    // Takes the agent out of the login items. Throws LoginItemError.
    void unregister() const;
    // The agent's status as the login items report it now.
    HelperStatus status() const;
    // The agent's program: its file name in the application's own program folder.
    std::filesystem::path helperURL() const;
    std::filesystem::path helperURL(const std::filesystem::path& programFolder) const;

    const ConnectorDescriptor& descriptor() const { return descriptor_; }

private:
    ConnectorDescriptor descriptor_;
    LoginItems* loginItems_;
    bool noHelpers_;
};

}  // namespace orvell::app

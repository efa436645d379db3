#pragma once

// LoginItems: the system's register of background agents that start with the person's session,
// each named by its launch-agent property-list name ("com.quillon.Orvell.Mac.Messages.plist").
// It answers an agent's status, registers and unregisters it, and restarts a running one.
// SupervisedLoginItems is this computer's implementation; tests use a fake.
//
// Main thread only. Failures throw LoginItemError with a sentence fit to show the person.

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/runtime/Task.hpp"

namespace orvell {

// The register's own answer. Other values than these four can arrive from a newer register;
// callers treat them as notFound.
enum class LoginItemStatus : int {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

class LoginItemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LoginItems {
public:
    virtual ~LoginItems() = default;

    virtual LoginItemStatus status(std::string_view plistName) const = 0;
    // Adds the agent to the register (and starts it). Throws LoginItemError when it can't.
    virtual void registerItem(std::string_view plistName) = 0;
    // Takes the agent out of the register (and stops it). Throws LoginItemError when it can't.
    virtual void unregisterItem(std::string_view plistName) = 0;
    // Stops the agent if it runs and starts it again; ends once it has been started. Throws
    // LoginItemError when it can't be started. An agent that is not registered is left alone.
    virtual Task<void> restart(std::string plistName) = 0;
};

}  // namespace orvell

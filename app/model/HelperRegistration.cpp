/*
 * Wraps the login items' calls for one agent, addressing it by its launch agent plist name. The
 * status is read from the login items each time and never cached here, so callers see approvals
 * the person gives meanwhile. Registering turns errors into a status value, whereas restarting and
 * unregistering let them through. The no-helpers choice is fixed when the object is made.
 */
#include "app/model/HelperRegistration.hpp"

#include <algorithm>
#include <exception>

#include "app/model/ServerConfiguration.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/PeerVerifier.hpp"

namespace orvell::app {

HelperStatus HelperStatus::from(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered:
            return notRegistered();
        case LoginItemStatus::enabled:
            return enabled();
        case LoginItemStatus::requiresApproval:
            return requiresApproval();
        case LoginItemStatus::notFound:
            // Leaves the switch to share the return below, which also catches values outside the
            // enum.
            break;
    }
    return notFound();
}

std::string HelperStatus::text() const {
    switch (kind_) {
        case Kind::failed:
            return "Couldn't start: " + failure_;
        case Kind::enabled:
            return "On";
        case Kind::requiresApproval:
            return "Waiting for you to allow it in Login Items";
        case Kind::notRegistered:
            return "Not set up yet";
        case Kind::notFound:
            break;
    }
    return "Missing from the app (reinstall Orvell)";
}

HelperRegistration::HelperRegistration(ConnectorDescriptor descriptor, LoginItems& loginItems)
    : HelperRegistration(std::move(descriptor), loginItems, processHasNoHelpersOption()) {}

HelperRegistration::HelperRegistration(ConnectorDescriptor descriptor, LoginItems& loginItems,
                                       bool noHelpers)
    : descriptor_(std::move(descriptor)), loginItems_(&loginItems), noHelpers_(noHelpers) {}

bool HelperRegistration::noHelpersOption(std::span<const std::string> arguments) {
    // Only a whole argument counts, so "--no-helpers=1" does not match.
    return std::find(arguments.begin(), arguments.end(), kNoHelpersOption) != arguments.end();
}

bool HelperRegistration::processHasNoHelpersOption() {
    // The static is initialised once, so every registration made without an explicit choice
    // agrees.
    static const bool option = noHelpersOption(currentProcessArguments());
    return option;
}

HelperStatus HelperRegistration::status() const {
    return HelperStatus::from(loginItems_->status(descriptor_.launchAgentPlistName));
}

HelperStatus HelperRegistration::registerHelper() const {
    const std::string& name = descriptor_.launchAgentPlistName;
    const LoginItemStatus present = loginItems_->status(name);
    // Comes before any change to the login items, yet the caller still gets the real status.
    if (noHelpers_) {
        return HelperStatus::from(present);
    }
    // Registering is tried only from notRegistered or notFound; an item waiting for approval is
    // left for the person to decide.
    if (present == LoginItemStatus::enabled || present == LoginItemStatus::requiresApproval) {
        return status();
    }
    try {
        loginItems_->registerItem(name);
    } catch (const std::exception& error) {
        return HelperStatus::failed(error.what());
    }
    // Read again because a successful registration need not mean enabled: the item may now be
    // waiting for approval.
    return status();
}

Task<void> HelperRegistration::restart() const {
    if (noHelpers_) {
        co_return;
    }
    co_await loginItems_->restart(descriptor_.launchAgentPlistName);
}

// Not held back by the no-helpers option, unlike registering and restarting.
void HelperRegistration::unregister() const {
    loginItems_->unregisterItem(descriptor_.launchAgentPlistName);
}

std::filesystem::path HelperRegistration::helperURL() const {
    return helperURL(currentProgramFolder());
}

std::filesystem::path HelperRegistration::helperURL(
    const std::filesystem::path& programFolder) const {
    const std::optional<std::string_view> program =
        OrvellIdentity::programName(descriptor_.bundleIdentifier);
    // The name known for the bundle identifier wins; the descriptor's helper name is used only
    // when there is none.
    return programFolder / std::string(program.value_or(descriptor_.helperName));
}

}  // namespace orvell::app

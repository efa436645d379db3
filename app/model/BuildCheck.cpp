/*
 * Compares the bundle's build with the one stored at the last launch and, when they differ,
 * restarts the enabled agents one after another, each awaited before the next.
 */
#include "app/model/BuildCheck.hpp"

#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::app {

namespace {

const Logger& logger() {
    static const Logger logger(std::string(OrvellIdentity::appBundleIdentifier), "app");
    return logger;
}

}  // namespace

Task<void> checkBuild(const BundleInformation& bundle, UserDefaults& defaults,
                      std::span<const HelperRegistration> registrations) {
    const std::optional<std::string> build = bundle.buildVersion();
    std::optional<std::string> previous;
    // A stored value that isn't a text reads as none, which counts as a changed build.
    if (const std::optional<JSONValue> stored = defaults.value(kLastLaunchedBuildKey)) {
        previous = stored->stringValue();
    }
    // Without a build there is nothing to compare; forgetting the old one makes the next launch
    // that has a build restart the agents.
    if (!build) {
        defaults.remove(kLastLaunchedBuildKey);
        co_return;
    }
    // Stored before the restarts, so a launch cut short among them doesn't repeat them next time.
    defaults.set(std::string(kLastLaunchedBuildKey), JSONValue(*build));
    if (previous == build) {
        co_return;
    }
    logger().info("Build %{public}s (was %{public}s): restarting the connectors", *build,
                  previous.value_or("none"));
    // Copied: the caller's slots may change while a restart waits.
    const std::vector<HelperRegistration> agents(registrations.begin(), registrations.end());
    for (const HelperRegistration& agent : agents) {
        if (agent.status().kind() != HelperStatus::Kind::enabled) {
            continue;
        }
        try {
            co_await agent.restart();
        } catch (const std::exception&) {
            // Not reported; the next agent follows.
        }
    }
}

}  // namespace orvell::app

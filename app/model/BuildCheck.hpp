#pragma once
// checkBuild: after the application's build changed (or at its first launch), restarts the
// connector agents that are enabled, so they run the new build. The build launched last is kept
// in the user defaults under "OrvellLastLaunchedBuild". Never fails; a restart that fails is not
// reported. Main loop only.
#include <span>
#include <string_view>

#include "app/model/BundleInformation.hpp"
#include "app/model/HelperRegistration.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell {
class UserDefaults;
}

namespace orvell::app {

inline constexpr std::string_view kLastLaunchedBuildKey = "OrvellLastLaunchedBuild";

// `registrations` in slot order; each is restarted only when its status reads enabled.
Task<void> checkBuild(const BundleInformation& bundle, UserDefaults& defaults,
                      std::span<const HelperRegistration> registrations);

}  // namespace orvell::app

/*
 * Derives one wanted state from the switch and the sign-in flag, and brings the power assertion in
 * line with it. Both inputs are plain state, so a change of either has no effect until update
 * runs.
 */
#include "app/model/KeepAwake.hpp"

#include <string>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::app {

namespace {

const Logger& powerLog() {
    static const Logger logger(std::string(OrvellIdentity::appBundleIdentifier), "power");
    return logger;
}

}  // namespace

KeepAwake::KeepAwake(UserDefaults& defaults, PowerAssertions& assertions)
    : defaults_(defaults),
      assertions_(assertions),
      isOn_(defaults.boolean(kDefaultsKey).value_or(false)) {}

KeepAwake::~KeepAwake() {
    if (isHolding_.get()) {
        assertions_.release(assertionID_);
    }
}

void KeepAwake::setOn(bool on) {
    isOn_.set(on);
    defaults_.set(std::string(kDefaultsKey), JSONValue(on));
    update();
}

void KeepAwake::update() {
    const bool wanted = isOn_.get() && signedIn;
    // Repeated calls stop here, so an assertion is never taken twice or released twice. On but
    // signed out, for example, wants false while holding false.
    if (wanted == isHolding_.get()) {
        return;
    }
    if (!wanted) {
        assertions_.release(assertionID_);
        assertionID_ = 0;
        isHolding_.set(false);
        powerLog().info("No longer keeping this Mac awake");
        return;
    }
    const PowerAssertionResult result = assertions_.createPreventSystemSleep(kAssertionName);
    if (!result.succeeded()) {
        powerLog().error("The keep-awake assertion wasn't created: %{public}d", result.returnCode);
        // isHolding_ stays false, which is what makes the next update try again.
        return;
    }
    // The id is in place before observers hear of the hold, so they can read it.
    assertionID_ = result.id;
    isHolding_.set(true);
    powerLog().info("Keeping this Mac awake while it's on power");
}

}  // namespace orvell::app

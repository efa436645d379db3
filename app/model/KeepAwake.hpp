#pragma once

// KeepAwake: the person's "Keep This Mac Awake" switch, remembered in the user defaults
// ("OrvellKeepAwake"), and the power assertion against system sleep that is held exactly while
// the switch is on and the Mac is signed in. The model sets `signedIn` and calls `update` after
// each change of the account; the menu calls `setOn`. A refused assertion is logged with its
// code and tried again at the next update. Main thread only.

#include <cstdint>
#include <string_view>

#include "platform/power/PowerAssertions.hpp"
#include "platform/runtime/Observable.hpp"

namespace orvell {
class UserDefaults;
}

namespace orvell::app {

class KeepAwake {
public:
    static constexpr std::string_view kDefaultsKey = "OrvellKeepAwake";
    static constexpr std::string_view kAssertionName =
        "Orvell keeps this Mac awake so AI apps can reach it";

    // Reads the switch from `defaults`; takes no assertion (the first update does). Both
    // outlive the object.
    KeepAwake(UserDefaults& defaults, PowerAssertions& assertions);
    // Releases a held assertion.
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    bool isOn() const { return isOn_.get(); }
    bool isHolding() const { return isHolding_.get(); }
    [[nodiscard]] Observation observeIsOn(Observable<bool>::Listener listener) {
        return isOn_.observe(std::move(listener));
    }
    [[nodiscard]] Observation observeIsHolding(Observable<bool>::Listener listener) {
        return isHolding_.observe(std::move(listener));
    }
    PowerAssertionID assertionID() const { return assertionID_; }

    // Whether the account is signed in; set by the model, which then calls update.
    bool signedIn = false;

    // Sets the switch, stores it (also when unchanged), then updates.
    void setOn(bool on);
    // Takes or releases the assertion so that it is held exactly while on and signed in.
    void update();

private:
    UserDefaults& defaults_;
    PowerAssertions& assertions_;
    Observable<bool> isOn_;
    Observable<bool> isHolding_{false};
    PowerAssertionID assertionID_ = 0;
};

}  // namespace orvell::app

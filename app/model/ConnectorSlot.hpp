#pragma once

// ConnectorSlot: the application's picture of one connector: its agent's client and login item,
// the setup view model of its panel, what the agent last reported, the last policies the
// service sent, a pending replay, and the person's two remembered choices (wanted, set up once),
// kept in the user defaults under "Orvell" + the display name without whitespace + "On" or
// "SetUp". Main loop only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ConnectorClient.hpp"
#include "app/model/HelperRegistration.hpp"
#include "app/model/SetupViewModel.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "platform/runtime/Observable.hpp"

namespace orvell::app {

class ConnectorSlot {
public:
    // `loginItems` and `environment` outlive the slot.
    ConnectorSlot(ConnectorDescriptor descriptor, std::shared_ptr<ConnectorClient> client,
                  LoginItems& loginItems, SetupEnvironment& environment);

    const ConnectorDescriptor& descriptor() const { return descriptor_; }
    ConnectorID id() const { return descriptor_.id; }
    const std::shared_ptr<ConnectorClient>& client() const { return client_; }
    const HelperRegistration& registration() const { return registration_; }
    SetupViewModel& setup() { return setup_; }
    const SetupViewModel& setup() const { return setup_; }

    Observable<std::optional<ConnectorManifest>> manifest;
    Observable<ConnectorLocalStatus> localStatus;
    Observable<std::optional<ConnectorPoliciesFrame<>>> lastPolicies;
    Observable<std::optional<std::optional<std::string>>> replayAfter;

    bool isWanted() const { return isWanted_.get(); }
    bool wasSetUp() const { return wasSetUp_.get(); }
    // Stores the choice (writing its key every time) and tells observers of a change.
    void setWanted(bool wanted);
    void setSetUp(bool setUp);
    Observable<bool>& wantedObservable() { return isWanted_; }
    Observable<bool>& setUpObservable() { return wasSetUp_; }

    // Wanted, set up once, and the setup needs nothing of the person.
    bool isOn() const;
    // Calls `listener` once each time `isOn()`, `wasSetUp()`, `isWanted()` or `localStatus`
    // change.
    [[nodiscard]] Observation observeState(std::function<void()> listener);
    void markSetUpIfComplete();
    // Reads the manifest and local status anew; true when the manifest changed.
    Task<bool> refresh();

    // "Orvell" + the display name without whitespace + `suffix`.
    static std::string key(const ConnectorDescriptor& descriptor, std::string_view suffix);
    std::string wantedKey() const { return key(descriptor_, "On"); }
    std::string setUpKey() const { return key(descriptor_, "SetUp"); }

private:
    struct State {
        bool isWanted = false;
        bool wasSetUp = false;
        bool isOn = false;
        ConnectorLocalStatus localStatus;
        bool operator==(const State&) const = default;
    };
    State state() const;
    void settle();

    ConnectorDescriptor descriptor_;
    std::shared_ptr<ConnectorClient> client_;
    HelperRegistration registration_;
    SetupEnvironment& environment_;
    SetupViewModel setup_;
    Observable<bool> isWanted_;
    Observable<bool> wasSetUp_;
    Observable<State> told_;
    std::vector<Observation> inputs_;
};

}  // namespace orvell::app

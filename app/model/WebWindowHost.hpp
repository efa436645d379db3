#pragma once
// WebWindowHost: what the account web window asks of the application model while it carries out
// the application's links. The web window holds its host weakly and skips every step that needs
// it once the host is gone. Main loop only.
#include <memory>

#include "kit/protocol/connector/ConnectorID.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell::app {

class AccountSetupViewModel;
class ConnectorSlot;

class WebWindowHost {
public:
    virtual ~WebWindowHost() = default;

    // The computer is signed out, or the account's onboarding is not done.
    virtual bool needsSetup() const = 0;
    virtual void turnOn(ConnectorID id) = 0;
    virtual void turnOff(ConnectorID id) = 0;
    // True when the connector's setup is complete after asking for its one missing permission.
    virtual Task<bool> setUpConnector(ConnectorID id) = 0;
    // After a setup sheet closed.
    virtual void finishTurningOn(ConnectorID id) = 0;
    virtual void sendHello() = 0;
    virtual std::shared_ptr<ConnectorSlot> slot(ConnectorID id) = 0;
    virtual Task<void> signOut() = 0;
    virtual AccountSetupViewModel& accountSetup() = 0;
    // Brings the application forward.
    virtual void activate() = 0;
};

}  // namespace orvell::app

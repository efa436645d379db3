#pragma once

// The applications connected to the Browser agent. It is the template's hub, seen by the Browser
// connector as its delegate: the connector's change notice (and the broker's, when the set of
// connected browsers changes) becomes connectorDidChange to every connected application.

#include <memory>

#include "agents/common/ClientHub.hpp"
#include "connectors/browser/BrowserConnector.hpp"

namespace orvell {

class BrowserClientHub final : public browser::BrowserConnectorDelegate {
public:
    BrowserClientHub() : clients_(std::make_shared<ClientHub>()) {}

    void connectorDidChange() override { clients_->connectorDidChange(); }

    // The connections themselves.
    ClientHub& clients() const { return *clients_; }

private:
    std::shared_ptr<ClientHub> clients_;
};

}  // namespace orvell

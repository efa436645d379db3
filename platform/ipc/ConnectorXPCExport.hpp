#pragma once

// The two connector interfaces as exported objects of a connection: an agent exports its
// connector endpoint (ConnectorXPCExport), the application its client endpoint
// (ConnectorClientXPCExport). Each incoming message becomes one call of the endpoint's method,
// on the connection's executor, with a reply block that answers the peer once; a reply block
// dropped without being called answers the peer with an error.

#include <memory>

#include "kit/protocol/xpc/OVConnectorClientXPCProtocol.hpp"
#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"
#include "platform/ipc/IPCExportedObject.hpp"

namespace orvell {

class ConnectorXPCExport final : public IPCExportedObject {
public:
    explicit ConnectorXPCExport(std::shared_ptr<OVConnectorXPCProtocol> endpoint)
        : endpoint_(std::move(endpoint)) {}

    const XPCInterfaceDescription& interface() const override;
    void receive(IPCIncomingMessage message) override;

private:
    std::shared_ptr<OVConnectorXPCProtocol> endpoint_;
};

class ConnectorClientXPCExport final : public IPCExportedObject {
public:
    explicit ConnectorClientXPCExport(std::shared_ptr<OVConnectorClientXPCProtocol> endpoint)
        : endpoint_(std::move(endpoint)) {}

    const XPCInterfaceDescription& interface() const override;
    void receive(IPCIncomingMessage message) override;

private:
    std::shared_ptr<OVConnectorClientXPCProtocol> endpoint_;
};

}  // namespace orvell

#pragma once

// The bridge interface over a connection: the relays' remote object (BrowserBridgeXPCProxy) and
// the Browser agent's exported endpoint (BrowserBridgeXPCExport), like the connector ones.

#include <memory>
#include <string>

#include "kit/protocol/xpc/OVBrowserBridgeXPCProtocol.hpp"
#include "platform/ipc/IPCExportedObject.hpp"
#include "platform/ipc/IPCRemoteProxy.hpp"

namespace orvell {

class BrowserBridgeXPCProxy final : public OVBrowserBridgeXPCProtocol {
public:
    // Null when the connection's remote interface isn't BrowserBridgeXPCInterface::bridge().
    static std::shared_ptr<OVBrowserBridgeXPCProtocol> make(
        const std::shared_ptr<IPCConnection>& connection, IPCErrorHandler onError);

    explicit BrowserBridgeXPCProxy(IPCRemoteProxy remote) : remote_(std::move(remote)) {}

    void poll(std::string request, XPCReply<std::string> reply) override;
    void deliver(std::string result, XPCReply<> reply) override;

private:
    IPCRemoteProxy remote_;
};

class BrowserBridgeXPCExport final : public IPCExportedObject {
public:
    explicit BrowserBridgeXPCExport(std::shared_ptr<OVBrowserBridgeXPCProtocol> endpoint)
        : endpoint_(std::move(endpoint)) {}

    const XPCInterfaceDescription& interface() const override;
    void receive(IPCIncomingMessage message) override;

private:
    std::shared_ptr<OVBrowserBridgeXPCProtocol> endpoint_;
};

}  // namespace orvell

#pragma once

// The two connector interfaces as remote objects of a connection: the application's view of an
// agent (ConnectorXPCProxy) and an agent's view of an application (ConnectorClientXPCProxy).
// Each method sends one message; its reply block runs once when the peer replies (on the I/O
// thread), or the proxy's error handler runs instead.

#include <memory>
#include <optional>
#include <string>

#include "kit/protocol/xpc/OVConnectorClientXPCProtocol.hpp"
#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"
#include "platform/ipc/IPCRemoteProxy.hpp"

namespace orvell {

class ConnectorXPCProxy final : public OVConnectorXPCProtocol {
public:
    // Null when the connection's remote interface isn't ConnectorXPCInterface::connector().
    static std::shared_ptr<OVConnectorXPCProtocol> make(
        const std::shared_ptr<IPCConnection>& connection, IPCErrorHandler onError);

    explicit ConnectorXPCProxy(IPCRemoteProxy remote) : remote_(std::move(remote)) {}

    void manifestWithReply(XPCReply<std::string> reply) override;
    void setPolicies(std::string policies, XPCReply<> reply) override;
    void call(std::string call, XPCReply<std::string> reply) override;
    void diagnosticsWithReply(XPCReply<std::string> reply) override;
    void replayEventsAfterEventId(std::optional<std::string> eventId, XPCReply<> reply) override;
    void acknowledgeEvent(std::string eventId) override;
    void localStatusWithReply(XPCReply<std::string> reply) override;
    void resumeSendingWithAgentId(std::string agentId, XPCReply<> reply) override;
    void requestPermission(std::string kind, XPCReply<std::string> reply) override;
    void localSettings(std::string request, XPCReply<std::string> reply) override;

private:
    IPCRemoteProxy remote_;
};

class ConnectorClientXPCProxy final : public OVConnectorClientXPCProtocol {
public:
    // Null when the connection's remote interface isn't ConnectorXPCInterface::client().
    static std::shared_ptr<OVConnectorClientXPCProtocol> make(
        const std::shared_ptr<IPCConnection>& connection, IPCErrorHandler onError);

    explicit ConnectorClientXPCProxy(IPCRemoteProxy remote) : remote_(std::move(remote)) {}

    void connectorDidEmitEvent(std::string event) override;
    void connectorDidChange() override;
    void connectorDidSend(std::string record) override;
    void connectorRequestsSendApproval(std::string request, XPCReply<bool> reply) override;

private:
    IPCRemoteProxy remote_;
};

}  // namespace orvell

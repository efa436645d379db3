#pragma once

// The client interface: exported by the application on its connection with each agent, and
// called by the agent. Values are passed as in OVConnectorXPCProtocol.

#include <string>

#include "kit/protocol/xpc/XPCReply.hpp"

namespace orvell {

class OVConnectorClientXPCProtocol {
public:
    // The name under which the interface is registered.
    static constexpr const char* name = "OVConnectorClientXPCProtocol";

    virtual ~OVConnectorClientXPCProtocol() = default;

    // "connectorDidEmitEvent:": one-way; one EventFrame.
    virtual void connectorDidEmitEvent(std::string event) = 0;
    // "connectorDidChange": one-way; the connector's manifest or local status may have changed.
    virtual void connectorDidChange() = 0;
    // "connectorDidSend:": one-way; one SentMessageRecord.
    virtual void connectorDidSend(std::string record) = 0;
    // "connectorRequestsSendApproval:reply:": one SendApprovalRequest; replies true when the
    // person approved the send (a request that doesn't read is refused at once).
    virtual void connectorRequestsSendApproval(std::string request, XPCReply<bool> reply) = 0;
};

using ConnectorClientXPCProtocol = OVConnectorClientXPCProtocol;

}  // namespace orvell

#pragma once

// The connector interface: exported by each connector agent on its connection with the
// application, and called by the application.
//
// Three kinds of value cross the connection: data (the bytes of one JSON text written by
// ConnectorPayload::encode, held in a std::string), plain texts (identifiers and enumeration wire
// texts) and Booleans. Every method with a reply gets exactly one reply from the agent; what the
// application does when none comes is its own business. ConnectorXPCInterface describes each
// selector and its argument kinds for the connection layer.

#include <optional>
#include <string>

#include "kit/protocol/xpc/XPCReply.hpp"

namespace orvell {

class OVConnectorXPCProtocol {
public:
    // The name under which the interface is registered.
    static constexpr const char* name = "OVConnectorXPCProtocol";

    virtual ~OVConnectorXPCProtocol() = default;

    // "manifestWithReply:": replies with a ConnectorManifest.
    virtual void manifestWithReply(XPCReply<std::string> reply) = 0;
    // "setPolicies:reply:": a ConnectorPoliciesFrame with its rules as JSON values; the reply says
    // the agent has taken the frame or kept the rules it holds.
    virtual void setPolicies(std::string policies, XPCReply<> reply) = 0;
    // "call:reply:": a CallFrame; replies with its ResultFrame.
    virtual void call(std::string call, XPCReply<std::string> reply) = 0;
    // "diagnosticsWithReply:": replies with a JSON array of DiagnosticCheck.
    virtual void diagnosticsWithReply(XPCReply<std::string> reply) = 0;
    // "replayEventsAfterEventId:reply:": the last event the service acknowledged for this
    // connector, or none; the reply comes after the replayed events were sent.
    virtual void replayEventsAfterEventId(std::optional<std::string> eventId, XPCReply<> reply) = 0;
    // "acknowledgeEvent:": one-way; an event the service acknowledged.
    virtual void acknowledgeEvent(std::string eventId) = 0;
    // "localStatusWithReply:": replies with a ConnectorLocalStatus.
    virtual void localStatusWithReply(XPCReply<std::string> reply) = 0;
    // "resumeSendingWithAgentId:reply:": lifts the sending pause of one calling app.
    virtual void resumeSendingWithAgentId(std::string agentId, XPCReply<> reply) = 0;
    // "requestPermission:reply:": a PermissionKind wire text; replies with a PermissionStatus wire
    // text ("UNKNOWN" for a kind the agent doesn't serve or a text that is no kind).
    virtual void requestPermission(std::string kind, XPCReply<std::string> reply) = 0;
    // "localSettings:reply:": a connector-specific settings request and its reply (Files:
    // SharedFolderRequest and SharedFolderReply; Messages: AppleAccountRequest and
    // AppleAccountReply; the others answer {}).
    virtual void localSettings(std::string request, XPCReply<std::string> reply) = 0;
};

using ConnectorXPCProtocol = OVConnectorXPCProtocol;

}  // namespace orvell

/*
 * Turns each connector call into one message on a connection, for both directions. A method moves
 * its string into an argument of the kind the interface names, and wraps its typed reply block as
 * a handler that unpacks the peer's answer. Methods without a reply pass a null handler. All calls
 * made through one proxy share the error handler given to make, so that handler can't tell from
 * its own arguments which call failed.
 */
#include "platform/ipc/ConnectorXPCProxy.hpp"

#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/IPCReplies.hpp"

namespace orvell {

namespace replies = ipc_replies;

// Compares the interface already set on the connection, so
// setRemoteObjectInterface(ConnectorXPCInterface::connector()) has to come before this call;
// otherwise the result is null and nothing can be sent.
std::shared_ptr<OVConnectorXPCProtocol> ConnectorXPCProxy::make(
    const std::shared_ptr<IPCConnection>& connection, IPCErrorHandler onError) {
    if (!connection || !IPCRemoteProxy::remoteIs(*connection, ConnectorXPCInterface::connector())) {
        return nullptr;
    }
    return std::make_shared<ConnectorXPCProxy>(IPCRemoteProxy(connection, std::move(onError)));
}

void ConnectorXPCProxy::manifestWithReply(XPCReply<std::string> reply) {
    remote_.send("manifestWithReply:", {}, replies::data(std::move(reply)));
}

// The reply carries no values: it only tells the caller that the endpoint called its block. A
// failure goes to the proxy's error handler and leaves this block uncalled.
void ConnectorXPCProxy::setPolicies(std::string policies, XPCReply<> reply) {
    remote_.send("setPolicies:reply:", ipcArguments(IPCValue::data(std::move(policies))),
                 replies::empty(std::move(reply)));
}

void ConnectorXPCProxy::call(std::string call, XPCReply<std::string> reply) {
    remote_.send("call:reply:", ipcArguments(IPCValue::data(std::move(call))),
                 replies::data(std::move(reply)));
}

void ConnectorXPCProxy::diagnosticsWithReply(XPCReply<std::string> reply) {
    remote_.send("diagnosticsWithReply:", {}, replies::data(std::move(reply)));
}

// The id goes as an optional text, which keeps "no id" apart from an empty id: in a frame an
// absent text is its tag alone, 1 byte, while an empty text takes 5, the tag and a zero length.
void ConnectorXPCProxy::replayEventsAfterEventId(std::optional<std::string> eventId,
                                                 XPCReply<> reply) {
    remote_.send(
        "replayEventsAfterEventId:reply:", ipcArguments(IPCValue::optionalText(std::move(eventId))),
        replies::empty(std::move(reply)));
}

// One-way, so the caller learns nothing when it succeeds; the error handler runs only if the
// message could not be sent. The id is sent as text, not data, and the kind must stay the one the
// interface names.
void ConnectorXPCProxy::acknowledgeEvent(std::string eventId) {
    remote_.send("acknowledgeEvent:", ipcArguments(IPCValue::text(std::move(eventId))), nullptr);
}

void ConnectorXPCProxy::localStatusWithReply(XPCReply<std::string> reply) {
    remote_.send("localStatusWithReply:", {}, replies::data(std::move(reply)));
}

void ConnectorXPCProxy::resumeSendingWithAgentId(std::string agentId, XPCReply<> reply) {
    remote_.send(
        "resumeSendingWithAgentId:reply:", ipcArguments(IPCValue::text(std::move(agentId))),
        replies::empty(std::move(reply)));
}

// Text both ways, unlike the calls that carry data, so the reply is unpacked with replies::text.
void ConnectorXPCProxy::requestPermission(std::string kind, XPCReply<std::string> reply) {
    remote_.send("requestPermission:reply:", ipcArguments(IPCValue::text(std::move(kind))),
                 replies::text(std::move(reply)));
}

void ConnectorXPCProxy::localSettings(std::string request, XPCReply<std::string> reply) {
    remote_.send("localSettings:reply:", ipcArguments(IPCValue::data(std::move(request))),
                 replies::data(std::move(reply)));
}

// The same check as ConnectorXPCProxy::make, but against the client interface: a connection set up
// for the connector interface gives null here.
std::shared_ptr<OVConnectorClientXPCProtocol> ConnectorClientXPCProxy::make(
    const std::shared_ptr<IPCConnection>& connection, IPCErrorHandler onError) {
    if (!connection || !IPCRemoteProxy::remoteIs(*connection, ConnectorXPCInterface::client())) {
        return nullptr;
    }
    return std::make_shared<ConnectorClientXPCProxy>(
        IPCRemoteProxy(connection, std::move(onError)));
}

void ConnectorClientXPCProxy::connectorDidEmitEvent(std::string event) {
    remote_.send("connectorDidEmitEvent:", ipcArguments(IPCValue::data(std::move(event))), nullptr);
}

void ConnectorClientXPCProxy::connectorDidChange() {
    remote_.send("connectorDidChange", {}, nullptr);
}

void ConnectorClientXPCProxy::connectorDidSend(std::string record) {
    remote_.send("connectorDidSend:", ipcArguments(IPCValue::data(std::move(record))), nullptr);
}

// The one client method that waits for an answer. The block gets a Boolean only from a real reply;
// a lost connection reaches the error handler instead, so a caller must treat that path as
// undecided, not as a yes or no.
void ConnectorClientXPCProxy::connectorRequestsSendApproval(std::string request,
                                                            XPCReply<bool> reply) {
    remote_.send(
        "connectorRequestsSendApproval:reply:", ipcArguments(IPCValue::data(std::move(request))),
        replies::boolean(std::move(reply)));
}

}  // namespace orvell

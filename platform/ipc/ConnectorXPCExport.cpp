/*
 * Unpacks incoming connector messages into plain calls on an endpoint. Each receive compares the
 * message's selector with a fixed list, moves the argument out of the message and wraps the reply
 * sender in a block of the type the method answers with. The interface() of each class names the
 * methods that can arrive, so a method must be both in that description and in the matching chain
 * to reach the endpoint.
 */
#include "platform/ipc/ConnectorXPCExport.hpp"

#include <string_view>

#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/IPCReplies.hpp"

namespace orvell {

namespace replies = ipc_replies;

const XPCInterfaceDescription& ConnectorXPCExport::interface() const {
    return ConnectorXPCInterface::connector();
}

// Reads arguments[0] without a size check because the connection passes on only messages whose
// arguments fit the method. The block chosen here has to match the reply kind that
// ConnectorXPCProxy expects, such as textBlock for requestPermission and dataBlock for call.
void ConnectorXPCExport::receive(IPCIncomingMessage message) {
    const std::string_view selector = message.method->selector;
    auto& arguments = message.arguments;
    IPCReplySender& reply = message.reply;
    if (selector == "manifestWithReply:") {
        endpoint_->manifestWithReply(replies::dataBlock(reply));
    } else if (selector == "setPolicies:reply:") {
        endpoint_->setPolicies(arguments[0].takeBytes(), replies::emptyBlock(reply));
    } else if (selector == "call:reply:") {
        endpoint_->call(arguments[0].takeBytes(), replies::dataBlock(reply));
    } else if (selector == "diagnosticsWithReply:") {
        endpoint_->diagnosticsWithReply(replies::dataBlock(reply));
    } else if (selector == "replayEventsAfterEventId:reply:") {
        // Taken as an optional, so the endpoint can tell a missing event id from an empty one.
        endpoint_->replayEventsAfterEventId(arguments[0].takeOptionalText(),
                                            replies::emptyBlock(reply));
    } else if (selector == "acknowledgeEvent:") {
        // One-way: the reply sender is empty here, so no block is made.
        endpoint_->acknowledgeEvent(arguments[0].takeBytes());
    } else if (selector == "localStatusWithReply:") {
        endpoint_->localStatusWithReply(replies::dataBlock(reply));
    } else if (selector == "resumeSendingWithAgentId:reply:") {
        endpoint_->resumeSendingWithAgentId(arguments[0].takeBytes(), replies::emptyBlock(reply));
    } else if (selector == "requestPermission:reply:") {
        endpoint_->requestPermission(arguments[0].takeBytes(), replies::textBlock(reply));
    } else if (selector == "localSettings:reply:") {
        endpoint_->localSettings(arguments[0].takeBytes(), replies::dataBlock(reply));
    }
}

const XPCInterfaceDescription& ConnectorClientXPCExport::interface() const {
    return ConnectorXPCInterface::client();
}

// Only the approval request carries a reply; the other three are notifications, and one that
// matches no branch is dropped with no word to the sender.
void ConnectorClientXPCExport::receive(IPCIncomingMessage message) {
    const std::string_view selector = message.method->selector;
    auto& arguments = message.arguments;
    if (selector == "connectorDidEmitEvent:") {
        endpoint_->connectorDidEmitEvent(arguments[0].takeBytes());
    } else if (selector == "connectorDidChange") {
        endpoint_->connectorDidChange();
    } else if (selector == "connectorDidSend:") {
        endpoint_->connectorDidSend(arguments[0].takeBytes());
    } else if (selector == "connectorRequestsSendApproval:reply:") {
        endpoint_->connectorRequestsSendApproval(arguments[0].takeBytes(),
                                                 replies::booleanBlock(message.reply));
    }
}

}  // namespace orvell

/*
 * Carries poll and deliver over a connection: the proxy packs the string it is given as one data
 * argument under a selector, and the export matches that selector and makes the same call on its
 * endpoint. The selector strings and argument kinds must agree between the two classes and with
 * BrowserBridgeXPCInterface::bridge().
 */
#include "platform/ipc/BrowserBridgeXPCProxy.hpp"

#include <string_view>

#include "kit/protocol/xpc/BrowserBridgeXPCInterface.hpp"
#include "platform/ipc/IPCReplies.hpp"

namespace orvell {

namespace replies = ipc_replies;

std::shared_ptr<OVBrowserBridgeXPCProtocol> BrowserBridgeXPCProxy::make(
    const std::shared_ptr<IPCConnection>& connection, IPCErrorHandler onError) {
    // Null is tested first because remoteIs gets the dereferenced connection. The owner must set
    // the remote interface before calling this.
    if (!connection ||
        !IPCRemoteProxy::remoteIs(*connection, BrowserBridgeXPCInterface::bridge())) {
        return nullptr;
    }
    return std::make_shared<BrowserBridgeXPCProxy>(IPCRemoteProxy(connection, std::move(onError)));
}

void BrowserBridgeXPCProxy::poll(std::string request, XPCReply<std::string> reply) {
    remote_.send("poll:reply:", ipcArguments(IPCValue::data(std::move(request))),
                 replies::data(std::move(reply)));
}

void BrowserBridgeXPCProxy::deliver(std::string result, XPCReply<> reply) {
    remote_.send("deliver:reply:", ipcArguments(IPCValue::data(std::move(result))),
                 replies::empty(std::move(reply)));
}

const XPCInterfaceDescription& BrowserBridgeXPCExport::interface() const {
    return BrowserBridgeXPCInterface::bridge();
}

// A selector that matches neither branch calls nothing; the reply sender then goes away
// unanswered, which the caller sees as an error.
void BrowserBridgeXPCExport::receive(IPCIncomingMessage message) {
    const std::string_view selector = message.method->selector;
    if (selector == "poll:reply:") {
        endpoint_->poll(message.arguments[0].takeBytes(), replies::dataBlock(message.reply));
    } else if (selector == "deliver:reply:") {
        endpoint_->deliver(message.arguments[0].takeBytes(), replies::emptyBlock(message.reply));
    }
}

}  // namespace orvell

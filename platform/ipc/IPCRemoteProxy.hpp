#pragma once

// What the typed proxies (ConnectorXPCProxy, ...) send through: messages of one connection's
// remote interface, with one error handler for every message that fails. A proxy holds its
// connection weakly; once the connection is gone, every message fails as invalid.

#include <memory>
#include <string_view>
#include <vector>

#include "platform/ipc/IPCConnection.hpp"

namespace orvell {

class IPCRemoteProxy {
public:
    IPCRemoteProxy(const std::shared_ptr<IPCConnection>& connection, IPCErrorHandler onError);

    // Sends one message; `onReply` runs with the reply's arguments (already checked against the
    // method's reply kinds), the error handler when the message fails.
    void send(std::string_view selector, std::vector<IPCValue> arguments,
              IPCReplyHandler onReply) const;

    // Whether `connection`'s remote interface is `interface`.
    static bool remoteIs(const IPCConnection& connection, const XPCInterfaceDescription& interface);

private:
    std::weak_ptr<IPCConnection> connection_;
    IPCErrorHandler onError_;
};

}  // namespace orvell

#pragma once

// The browser bridge's interface: exported by the Browser agent on every bridge connection and
// called by the two relays (the native-messaging host and the Safari extension handler) through
// BrowserBridgeClient. Payloads are data: the JSON text of one record, as ConnectorPayload
// writes it.

#include <string>

#include "kit/protocol/xpc/XPCReply.hpp"

namespace orvell {

class OVBrowserBridgeXPCProtocol {
public:
    // The name under which the interface is registered.
    static constexpr const char* name = "OVBrowserBridgeXPCProtocol";

    virtual ~OVBrowserBridgeXPCProtocol() = default;

    // "poll:reply:": one BridgePollRequest; replies with a BridgePollReply once commands are
    // queued for that browser or the wait is over (an empty list when the request doesn't read).
    virtual void poll(std::string request, XPCReply<std::string> reply) = 0;
    // "deliver:reply:": one ExtensionResult; the reply says only that the bridge has taken it.
    virtual void deliver(std::string result, XPCReply<> reply) = 0;
};

using BrowserBridgeXPCProtocol = OVBrowserBridgeXPCProtocol;

}  // namespace orvell

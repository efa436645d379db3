#pragma once

// The selectors of the browser bridge's interface, for the connection layer.

#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"

namespace orvell {

class BrowserBridgeXPCInterface {
public:
    BrowserBridgeXPCInterface() = delete;

    // OVBrowserBridgeXPCProtocol: "poll:reply:" (data in, data back) and "deliver:reply:" (data
    // in, a reply without arguments).
    static const XPCInterfaceDescription& bridge();
};

}  // namespace orvell

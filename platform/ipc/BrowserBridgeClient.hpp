#pragma once

// BrowserBridgeClient: how the two relays (the native-messaging host and the Safari extension
// handler) reach the Browser agent's bridge. Each relay makes one and keeps it.
//
// The connection to the bridge's service (OrvellIdentity::browserBridgeServiceName, whose
// listener must be the Browser agent) is made at first use under the lock and forgotten when it
// is invalidated (no bridge, or a listener that isn't the Browser agent), so the next use makes
// a new one; after an interruption the same connection is used again. Each callback is called
// exactly once, from any thread (the connection's I/O thread, usually): none or false when the
// bridge can't be reached or the message fails. The client sets no time-out of its own and
// throws nothing. Safe from any thread, also concurrently.

#include <functional>
#include <memory>
#include <optional>

#include "kit/protocol/xpc/BridgePollRequest.hpp"
#include "kit/protocol/xpc/ExtensionResult.hpp"
#include "platform/ipc/IPCConnection.hpp"

namespace orvell {

class OVBrowserBridgeXPCProtocol;

class BrowserBridgeClient {
public:
    // Nothing is contacted until the first poll or deliver. `options` name the socket folder and
    // the peer verifier for tests.
    explicit BrowserBridgeClient(IPCOptions options = {});
    // Lets go of the connection; does not invalidate it first.
    ~BrowserBridgeClient();
    BrowserBridgeClient(const BrowserBridgeClient&) = delete;
    BrowserBridgeClient& operator=(const BrowserBridgeClient&) = delete;

    // Asks the bridge for the commands queued for a browser; `reply` gets them, or none.
    void poll(const BridgePollRequest& request,
              std::function<void(std::optional<BridgePollReply>)> reply);
    // Hands one command's result to the bridge; `reply` gets true once the bridge took it.
    void deliver(const ExtensionResult& result, std::function<void(bool)> reply);

private:
    struct Shared;

    std::shared_ptr<OVBrowserBridgeXPCProtocol> proxy(IPCErrorHandler onError);

    std::shared_ptr<Shared> shared_;
};

}  // namespace orvell

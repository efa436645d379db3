#pragma once

// The bridge the Browser agent exports on each connection of a relay (the native-messaging host
// or the Safari extension handler): polls and results go to the agent's one broker. A payload
// that does not read is answered at once (an empty command list, or the bare reply) and never
// reaches the broker; a poll that reads waits in a task on the broker's loop, holding no thread.
// Nothing is logged.

#include <memory>
#include <string>

#include "connectors/browser/BrowserBroker.hpp"
#include "kit/protocol/xpc/OVBrowserBridgeXPCProtocol.hpp"

namespace orvell {

class BrowserBridgeEndpoint final : public OVBrowserBridgeXPCProtocol {
public:
    // Messages must arrive on the broker's loop.
    explicit BrowserBridgeEndpoint(std::shared_ptr<browser::BrowserBroker> broker)
        : broker_(std::move(broker)) {}

    void poll(std::string request, XPCReply<std::string> reply) override;
    void deliver(std::string result, XPCReply<> reply) override;

private:
    std::shared_ptr<browser::BrowserBroker> broker_;
};

}  // namespace orvell

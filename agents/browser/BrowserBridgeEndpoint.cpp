/*
 * Connects the relay messages to the broker: a poll that decodes is moved into a task that awaits
 * the broker and encodes its answer, while a result is handed over synchronously before the reply
 * goes out.
 */
#include "agents/browser/BrowserBridgeEndpoint.hpp"

#include <optional>
#include <utility>

#include "kit/protocol/xpc/BridgePollRequest.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/ExtensionResult.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell {

namespace {

// The shared pointer is a parameter, so the coroutine frame keeps the broker alive while the poll
// waits, even if the endpoint itself has gone by then.
Task<void> answerPoll(std::shared_ptr<browser::BrowserBroker> broker, BridgePollRequest request,
                      XPCReply<std::string> reply) {
    Task<BridgePollReply> polling = broker->poll(std::move(request));
    const BridgePollReply answer = co_await std::move(polling);
    reply(ConnectorPayload::encode(answer));
}

}  // namespace

void BrowserBridgeEndpoint::poll(std::string request, XPCReply<std::string> reply) {
    std::optional<BridgePollRequest> decoded =
        ConnectorPayload::decodeIfValid<BridgePollRequest>(request);
    if (!decoded) {
        reply(ConnectorPayload::encode(BridgePollReply{}));
        return;
    }
    spawn(broker_->loop(), answerPoll(broker_, std::move(*decoded), std::move(reply)));
}

void BrowserBridgeEndpoint::deliver(std::string result, XPCReply<> reply) {
    if (std::optional<ExtensionResult> decoded =
            ConnectorPayload::decodeIfValid<ExtensionResult>(result)) {
        broker_->deliver(*decoded);
    }
    reply();
}

}  // namespace orvell

#pragma once

// The connector interface the Browser agent exports on each application connection. Messages
// arrive on the agent's loop, which is also the thread of the connector and its broker: each
// method reads its payload there and either replies at once or starts a task on the loop that
// awaits the connector and replies from it, so a call waiting for a browser holds up nothing
// else. Every method with a reply replies exactly once.
//
// A call that does not read gets the "unknown" INVALID_ARGUMENT result without the connector. A
// policies frame that does not read, or that names another connector, drops the rules in force
// (every app is refused until a frame that reads arrives). Only tool names, codes and counts are
// logged.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agents/browser/BrowserClientHub.hpp"
#include "connectors/browser/BrowserBroker.hpp"
#include "connectors/browser/BrowserConnector.hpp"
#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/MainLoop.hpp"

namespace orvell {

// What the endpoints of the agent share.
struct BrowserEndpointContext {
    MainLoop& loop;
    std::shared_ptr<browser::BrowserBroker> broker;
    std::shared_ptr<browser::BrowserConnector> connector;
    std::shared_ptr<BrowserClientHub> hub;
    // This program, as the native-messaging manifests name it.
    std::string hostPath;
    // Where the browsers keep their folders (the manifests go there).
    std::filesystem::path configFolder;
    Logger logger;
};

class BrowserConnectorEndpoint final : public OVConnectorXPCProtocol {
public:
    explicit BrowserConnectorEndpoint(std::shared_ptr<const BrowserEndpointContext> context)
        : context_(std::move(context)) {}

    void manifestWithReply(XPCReply<std::string> reply) override;
    void setPolicies(std::string policies, XPCReply<> reply) override;
    void call(std::string call, XPCReply<std::string> reply) override;
    void diagnosticsWithReply(XPCReply<std::string> reply) override;
    void replayEventsAfterEventId(std::optional<std::string> eventId, XPCReply<> reply) override;
    void acknowledgeEvent(std::string eventId) override;
    void localStatusWithReply(XPCReply<std::string> reply) override;
    void resumeSendingWithAgentId(std::string agentId, XPCReply<> reply) override;
    void requestPermission(std::string kind, XPCReply<std::string> reply) override;
    void localSettings(std::string request, XPCReply<std::string> reply) override;

private:
    std::shared_ptr<const BrowserEndpointContext> context_;
};

}  // namespace orvell

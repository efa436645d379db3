#pragma once

// The connector interface an agent exports on each application connection: each method reads
// its payload, moves the work where the agent's table says, calls the hosted connector, encodes
// the answer and replies exactly once (acknowledgeEvent never replies).
//
// A call that does not read is answered with the "unknown" INVALID_ARGUMENT result without the
// connector and without a log line. A policies frame that does not read as the connector's rule
// set, or that names another connector, drops the rules in force: the connector gets an empty
// frame of its own, so every app is refused until a frame that reads arrives. Payloads are never
// logged.

#include <memory>
#include <optional>
#include <string>

#include "agents/common/AgentExecutors.hpp"
#include "agents/common/ClientHub.hpp"
#include "agents/common/EndpointTable.hpp"
#include "agents/common/HostedConnector.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell {

// What the endpoints of one agent share.
struct EndpointContext {
    ConnectorID connector = ConnectorID::messages;
    EndpointTable table;
    // The agent's bundle identifier, category "xpc".
    Logger logger{"", "xpc"};
    std::shared_ptr<ClientHub> hub;
    std::shared_ptr<AgentExecutors> executors;
};

class ConnectorEndpointBase : public OVConnectorXPCProtocol,
                              public std::enable_shared_from_this<ConnectorEndpointBase> {
public:
    ConnectorEndpointBase(std::shared_ptr<HostedConnectorBase> connector,
                          std::shared_ptr<const EndpointContext> context);

    void manifestWithReply(XPCReply<std::string> reply) override;
    void call(std::string call, XPCReply<std::string> reply) override;
    void diagnosticsWithReply(XPCReply<std::string> reply) override;
    void replayEventsAfterEventId(std::optional<std::string> eventId, XPCReply<> reply) override;
    void acknowledgeEvent(std::string eventId) override;
    void localStatusWithReply(XPCReply<std::string> reply) override;
    void resumeSendingWithAgentId(std::string agentId, XPCReply<> reply) override;
    void requestPermission(std::string kind, XPCReply<std::string> reply) override;
    void localSettings(std::string request, XPCReply<std::string> reply) override;

    // The error line of a policies frame that does not read.
    static constexpr const char* kPoliciesDroppedMessage =
        "A policies frame didn't decode; dropped the rules in force";

protected:
    // Runs `work` where `where` says.
    void dispatch(EndpointWork where, UniqueFunction<void()> work);

    const EndpointContext& context() const { return *context_; }

    std::shared_ptr<HostedConnectorBase> connector_;
    std::shared_ptr<const EndpointContext> context_;
};

template <class Rules>
class ConnectorEndpoint final : public ConnectorEndpointBase {
public:
    ConnectorEndpoint(std::shared_ptr<HostedConnector<Rules>> connector,
                      std::shared_ptr<const EndpointContext> context)
        : ConnectorEndpointBase(connector, std::move(context)), hosted_(std::move(connector)) {}

    void setPolicies(std::string policies, XPCReply<> reply) override {
        auto self = std::static_pointer_cast<ConnectorEndpoint>(shared_from_this());
        dispatch(context().table.setPolicies,
                 [self, policies = std::move(policies), reply = std::move(reply)] {
                     self->takePolicies(policies, reply);
                 });
    }

private:
    void takePolicies(const std::string& policies, const XPCReply<>& reply) {
        std::optional<ConnectorPoliciesFrame<Rules>> frame;
        try {
            frame = ConnectorPayload::decode<ConnectorPoliciesFrame<Rules>>(policies);
            if (frame->connector != context().connector) {
                frame.reset();
            }
        } catch (const std::exception&) {
            frame.reset();
        }
        const bool decoded = frame.has_value();
        if (!decoded) {
            context().logger.error(kPoliciesDroppedMessage);
            frame = ConnectorPoliciesFrame<Rules>{context().connector, {}};
        }
        try {
            hosted_->setPolicies(std::move(*frame));
        } catch (const std::exception&) {
            // A connector never throws; the reply goes out whatever it did.
        }
        reply();
        if (decoded) {
            hosted_->policiesApplied();
        }
    }

    std::shared_ptr<HostedConnector<Rules>> hosted_;
};

}  // namespace orvell

#pragma once

// The applications connected to one agent: the connector's delegate and send approver.
//
// Connections are kept in the order they were accepted, under a lock held only to copy or
// change the list, never while a client is called. Broadcasts encode their payload once and
// send it to every client without waiting; a client whose connection has gone is skipped. An
// approval asks the first client alone and waits at most the request's time-out (capped at a
// day); no client, an error on the connection or no answer in time is a refusal.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "agents/common/HostedConnector.hpp"
#include "kit/protocol/xpc/OVConnectorClientXPCProtocol.hpp"
#include "platform/ipc/IPCConnection.hpp"

namespace orvell {

class ClientHub final : public ConnectorDelegate, public SendApprover {
public:
    // The longest an approval waits, whatever the request asks.
    static constexpr std::chrono::hours kLongestApprovalWait{24};

    void add(std::shared_ptr<IPCConnection> connection);
    // Does nothing for a connection the hub doesn't hold.
    void remove(const IPCConnection* connection);
    // Empties the hub and answers what it held, for a service that stops.
    std::vector<std::shared_ptr<IPCConnection>> removeAll();
    std::size_t count() const;

    // Proxies of the current clients, in acceptance order; `onError` runs when a message sent
    // through one of them fails.
    std::vector<std::shared_ptr<OVConnectorClientXPCProtocol>> clients(
        const IPCErrorHandler& onError) const;

    void connectorDidEmitEvent(const EventFrame& event) override;
    void connectorDidChange() override;
    void connectorDidSend(const SentMessageRecord& record) override;
    bool approve(const SendApprovalRequest& request) override;

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<IPCConnection>> connections_;
};

}  // namespace orvell

/*
 * Tracks an agent's live connections and carries the connector's messages to the applications
 * behind them. Broadcasts and approvals both go through clients, which copies the list under the
 * lock and builds proxies from the copy, so a connection added or removed meanwhile doesn't
 * disturb a send in progress. A broadcast returns without an answer, while an approval blocks its
 * caller until it is settled or time runs out.
 */
#include "agents/common/ClientHub.hpp"

#include <algorithm>
#include <string>

#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/runtime/OneShot.hpp"

namespace orvell {

void ClientHub::add(std::shared_ptr<IPCConnection> connection) {
    std::lock_guard lock(lock_);
    connections_.push_back(std::move(connection));
}

// Locals are destroyed in reverse order, so the lock is released before the removed reference.
// Swapping the two declarations could run the connection's destructor with the lock held.
void ClientHub::remove(const IPCConnection* connection) {
    std::shared_ptr<IPCConnection> removed;  // released after the lock
    std::lock_guard lock(lock_);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const auto& held) { return held.get() == connection; });
    if (it != connections_.end()) {
        removed = std::move(*it);
        connections_.erase(it);
    }
}

std::vector<std::shared_ptr<IPCConnection>> ClientHub::removeAll() {
    std::lock_guard lock(lock_);
    return std::exchange(connections_, {});
}

std::size_t ClientHub::count() const {
    std::lock_guard lock(lock_);
    return connections_.size();
}

std::vector<std::shared_ptr<OVConnectorClientXPCProtocol>> ClientHub::clients(
    const IPCErrorHandler& onError) const {
    std::vector<std::shared_ptr<IPCConnection>> snapshot;
    {
        std::lock_guard lock(lock_);
        snapshot = connections_;
    }
    std::vector<std::shared_ptr<OVConnectorClientXPCProtocol>> proxies;
    proxies.reserve(snapshot.size());
    for (const auto& connection : snapshot) {
        if (auto proxy = ConnectorClientXPCProxy::make(connection, onError)) {
            proxies.push_back(std::move(proxy));
        }
    }
    return proxies;
}

void ClientHub::connectorDidEmitEvent(const EventFrame& event) {
    const std::string bytes = ConnectorPayload::encode(event);
    for (const auto& client : clients(nullptr)) {
        client->connectorDidEmitEvent(bytes);
    }
}

void ClientHub::connectorDidChange() {
    for (const auto& client : clients(nullptr)) {
        client->connectorDidChange();
    }
}

void ClientHub::connectorDidSend(const SentMessageRecord& record) {
    const std::string bytes = ConnectorPayload::encode(record);
    for (const auto& client : clients(nullptr)) {
        client->connectorDidSend(bytes);
    }
}

bool ClientHub::approve(const SendApprovalRequest& request) {
    // The first of the reply and an error on the connection wins; a reply after the wait has
    // ended resolves an answer nobody reads any more.
    OneShot<bool> answer;
    // The handler captures a copy of the answer that shares its state with the one waited on
    // below, so a failed send ends the wait early as a refusal.
    auto proxies = clients([answer](const IPCError&) { answer.resolve(false); });
    if (proxies.empty()) {
        return false;
    }
    proxies.front()->connectorRequestsSendApproval(
        ConnectorPayload::encode(request),
        XPCReply<bool>([answer](bool approved) { answer.resolve(approved); }));
    // Negative time-outs become zero before clamping: -5 waits 0 ms, 30000 waits 30 seconds, and
    // 90000000 (25 hours) is cut to 86400000 (24 hours).
    const std::chrono::milliseconds wait = std::clamp<std::chrono::milliseconds>(
        std::chrono::milliseconds(std::max<std::int64_t>(request.timeoutMilliseconds, 0)),
        std::chrono::milliseconds(0), kLongestApprovalWait);
    return answer.waitFor(wait).value_or(false);
}

}  // namespace orvell

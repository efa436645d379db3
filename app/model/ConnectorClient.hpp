#pragma once

// ConnectorClient: the application's side of its connection to one connector agent. Each
// operation sends one request and answers the agent's reply, or a fallback when the agent does
// not answer in time, the connection fails or the reply doesn't read; none of them throws.
// ConnectorClientEndpoint is what the application exports on that connection so that the agent
// can call back.
//
// The client reaches its agent through an AgentReach: IPCAgentReach over the IPC layer, or a
// fake in tests. An agent that is being started (its socket missing or not yet listening) is
// tried again every 100 ms until the request's own time-out; a peer that fails the identity
// check ends the connection at once.
//
// Threads: the client lives on its main loop. The endpoint runs on the connection's executor and
// calls its callbacks there; they must be safe from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "kit/protocol/xpc/OVConnectorClientXPCProtocol.hpp"
#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"
#include "kit/protocol/xpc/SendApprovalRequest.hpp"
#include "kit/protocol/xpc/SentMessageRecord.hpp"
#include "kit/protocol/xpc/SharedFolderReply.hpp"
#include "kit/protocol/xpc/SharedFolderRequest.hpp"
#include "platform/ipc/IPCConnection.hpp"
#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/OneShot.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell::app {

// What the application exports to an agent: decodes each message and hands it on.
class ConnectorClientEndpoint final : public OVConnectorClientXPCProtocol {
public:
    using ApprovalAnswer = std::function<void(bool)>;

    ConnectorClientEndpoint(std::function<void(EventFrame)> onEvent, std::function<void()> onChange,
                            std::function<void(SentMessageRecord)> onSend,
                            std::function<void(SendApprovalRequest, ApprovalAnswer)> onApproval);

    void connectorDidEmitEvent(std::string event) override;
    void connectorDidChange() override;
    void connectorDidSend(std::string record) override;
    void connectorRequestsSendApproval(std::string request, XPCReply<bool> reply) override;

private:
    std::function<void(EventFrame)> onEvent_;
    std::function<void()> onChange_;
    std::function<void(SentMessageRecord)> onSend_;
    std::function<void(SendApprovalRequest, ApprovalAnswer)> onApproval_;
};

// One connection to an agent.
class AgentChannel {
public:
    virtual ~AgentChannel() = default;
    // The agent's side of the connection; `onError` runs (on any thread) instead of a reply when
    // a message fails. Null when the connection doesn't speak the connector interface.
    virtual std::shared_ptr<OVConnectorXPCProtocol> proxy(IPCErrorHandler onError) = 0;
    // Whether this failure means no agent was listening yet (missing socket, refused connect),
    // rather than a lost or refused peer.
    virtual bool isNotListening(const IPCError& error) const = 0;
};

struct AgentChannelHandlers {
    // Both run on the client's main loop.
    std::function<void()> interrupted;
    std::function<void()> invalidated;
};

// Makes connections to agents.
class AgentReach {
public:
    virtual ~AgentReach() = default;
    virtual std::shared_ptr<AgentChannel> open(
        const ConnectorDescriptor& descriptor,
        std::shared_ptr<OVConnectorClientXPCProtocol> endpoint, AgentChannelHandlers handlers) = 0;
};

// Connections over the IPC layer, requiring the agent's identity and exporting the endpoint.
class IPCAgentReach final : public AgentReach {
public:
    // `loop` outlives every connection made.
    explicit IPCAgentReach(MainLoop& loop, IPCOptions options = {});

    std::shared_ptr<AgentChannel> open(const ConnectorDescriptor& descriptor,
                                       std::shared_ptr<OVConnectorClientXPCProtocol> endpoint,
                                       AgentChannelHandlers handlers) override;

private:
    MainLoop& loop_;
    IPCOptions options_;
};

class ConnectorClient final : public std::enable_shared_from_this<ConnectorClient> {
public:
    using Seconds = std::chrono::duration<double>;
    template <class T>
    using Body = std::function<void(OVConnectorXPCProtocol&, std::function<void(T)>)>;

    static constexpr std::chrono::milliseconds kRetryInterval{100};
    // The longest a call may wait, whatever its deadline says.
    static constexpr std::chrono::milliseconds kLongestCallWait{86'400'000};

    // Made with std::make_shared; `loop` outlives the client.
    ConnectorClient(ConnectorDescriptor descriptor,
                    std::shared_ptr<ConnectorClientEndpoint> endpoint, MainLoop& loop,
                    std::shared_ptr<AgentReach> reach);

    const ConnectorDescriptor& descriptor() const { return descriptor_; }
    const std::shared_ptr<ConnectorClientEndpoint>& endpoint() const { return endpoint_; }
    // Whether a connection is held (made at first use, dropped on invalidation).
    bool hasConnection() const { return connection_ != nullptr; }

    // Called on the main loop after the agent restarted.
    std::function<void()> onReconnect;

    Task<std::optional<ConnectorManifest>> manifest();
    Task<bool> setPolicies(std::string policies);
    Task<ResultFrame> call(CallFrame call);
    Task<std::optional<std::vector<DiagnosticCheck>>> diagnostics();
    Task<bool> replayEvents(std::optional<std::string> eventId);
    void acknowledgeEvent(std::string eventId);
    Task<std::optional<ConnectorLocalStatus>> localStatus();
    Task<bool> resumeSending(std::string agentId);
    Task<std::optional<std::string>> requestPermission(PermissionKind kind);
    Task<std::optional<SharedFolderReply>> shareFolders(SharedFolderRequest request);
    Task<std::optional<std::string>> appleAccount();

    // The first of the agent's answer through `body`, a failure of the connection, and the
    // time-out gives the value.
    template <class T>
    Task<T> request(MainLoop::Duration timeout, T fallback, Body<T> body) {
        OneShot<T> answer;
        answer.expireAfter(loop_, timeout, fallback);
        attempt<T>(answer, fallback, loop_.now() + timeout, std::move(body));
        co_return co_await answer;
    }

    // The time-out of a call with that deadline: from 0 up to kLongestCallWait.
    static MainLoop::Duration callTimeout(std::int64_t deadlineMilliseconds);

private:
    std::shared_ptr<AgentChannel> connection();
    // Logs the failure unless the agent is only starting; answers whether to try again.
    // `channel` is null once nothing holds it.
    bool handleFailure(const std::shared_ptr<AgentChannel>& channel, const IPCError& error,
                       MainLoop::TimePoint deadline, bool answered);
    void giveUp(const std::shared_ptr<AgentChannel>& channel);
    void sendAcknowledgement(std::string eventId, MainLoop::TimePoint deadline);

    template <class T>
    void attempt(OneShot<T> answer, T fallback, MainLoop::TimePoint deadline, Body<T> body) {
        std::shared_ptr<AgentChannel> channel = connection();
        std::weak_ptr<AgentChannel> weakChannel = channel;
        std::weak_ptr<ConnectorClient> weak = weak_from_this();
        MainLoop* loop = &loop_;
        auto proxy = channel->proxy([=](const IPCError& error) {
            loop->post([=] {
                auto self = weak.lock();
                auto channel = weakChannel.lock();
                if (self && self->handleFailure(channel, error, deadline, answer.isResolved())) {
                    self->loop_.after(kRetryInterval, [=] {
                        if (auto again = weak.lock()) {
                            if (answer.isResolved()) {
                                again->giveUp(channel);
                            } else {
                                again->attempt<T>(answer, fallback, deadline, body);
                            }
                        }
                    });
                    return;
                }
                answer.resolve(fallback);
            });
        });
        if (!proxy) {
            answer.resolve(fallback);
            return;
        }
        body(*proxy, [answer](T value) { answer.resolve(std::move(value)); });
    }

    ConnectorDescriptor descriptor_;
    std::shared_ptr<ConnectorClientEndpoint> endpoint_;
    MainLoop& loop_;
    std::shared_ptr<AgentReach> reach_;
    std::shared_ptr<AgentChannel> connection_;
    // The connection invalidated last (see connection()).
    std::shared_ptr<AgentChannel> lastInvalidated_;
};

}  // namespace orvell::app

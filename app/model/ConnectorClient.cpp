/*
 * Turns requests to a connector agent into messages on an IPC connection, and their replies into
 * typed values. ConnectorClient opens a channel through AgentReach when one is first needed and
 * shares it among its requests; the agent calls back through the exported endpoint. When a request
 * fails, the channel judges whether the agent was only not listening yet, and the client then
 * drops it so that the next try opens a new one, until a deadline. connection_ is compared with
 * the channel in hand before it is cleared, so a late failure can't drop a newer channel.
 */
#include "app/model/ConnectorClient.hpp"

#include <algorithm>
#include <atomic>

#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/json/JsonEnum.hpp"
#include "kit/protocol/xpc/AppleAccountRequest.hpp"
#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::app {

namespace {

const Logger& connectorLog() {
    static const Logger logger(std::string(OrvellIdentity::appBundleIdentifier), "connector");
    return logger;
}

// No reply and a reply that doesn't decode both come out as none, so callers can't tell them
// apart.
template <class T>
std::optional<T> decodeReply(const std::optional<std::string>& data) {
    if (!data) {
        return std::nullopt;
    }
    return ConnectorPayload::decodeIfValid<T>(*data);
}

using Data = std::optional<std::string>;

// The verifier of one connection, noting whether it refused the peer.
class NotingVerifier final : public PeerVerifier {
public:
    explicit NotingVerifier(std::shared_ptr<const PeerVerifier> inner) : inner_(std::move(inner)) {}

    // Passes the inner verifier's answer on unchanged and only remembers a refusal, which
    // neverConnected() asks about later.
    bool verify(const PeerCredentials& peer, const PeerRequirement& requirement) const override {
        const bool allowed = inner_->verify(peer, requirement);
        if (!allowed) {
            refused_.store(true, std::memory_order_release);
        }
        return allowed;
    }
    bool refused() const { return refused_.load(std::memory_order_acquire); }

private:
    std::shared_ptr<const PeerVerifier> inner_;
    // Mutable because verify() is const, and atomic so that the refusal can be read from another
    // thread. It is never cleared: one refusal counts for the life of the connection.
    mutable std::atomic<bool> refused_{false};
};

// Keeps a connection together with its own verifier, because telling "not listening yet" from a
// real end needs the state of both.
class IPCAgentChannel final : public AgentChannel {
public:
    IPCAgentChannel(std::shared_ptr<IPCConnection> connection,
                    std::shared_ptr<const NotingVerifier> verifier)
        : connection_(std::move(connection)), verifier_(std::move(verifier)) {}

    std::shared_ptr<OVConnectorXPCProtocol> proxy(IPCErrorHandler onError) override {
        return ConnectorXPCProxy::make(connection_, std::move(onError));
    }

    // True means that trying again makes sense. An error with any code but invalidated is final at
    // once. The last test compares the whole description, so it holds only while the connection
    // words this failure in exactly this way.
    bool isNotListening(const IPCError& error) const override {
        if (error.code != IPCErrorCode::invalidated) {
            return false;
        }
        // The check may have refused a listener that was exiting: the connection then reports
        // that it couldn't connect, and the agent being started again is tried.
        return neverConnected() ||
               error.description == "Couldn't connect to " + connection_->serviceName() + ".";
    }

    // Ended before any listener was reached.
    bool neverConnected() const {
        // All three must hold: the connection has ended, it has no peer credentials, and the
        // verifier refused nobody. A refusal shows that some listener was reached.
        return connection_->isInvalidated() && !connection_->peerCredentials() &&
               !verifier_->refused();
    }

private:
    std::shared_ptr<IPCConnection> connection_;
    std::shared_ptr<const NotingVerifier> verifier_;
};

}  // namespace

// ---- ConnectorClientEndpoint ----

ConnectorClientEndpoint::ConnectorClientEndpoint(
    std::function<void(EventFrame)> onEvent, std::function<void()> onChange,
    std::function<void(SentMessageRecord)> onSend,
    std::function<void(SendApprovalRequest, ApprovalAnswer)> onApproval)
    : onEvent_(std::move(onEvent)),
      onChange_(std::move(onChange)),
      onSend_(std::move(onSend)),
      onApproval_(std::move(onApproval)) {}

// An event that doesn't decode is dropped without a log line, and so is one that arrives when no
// handler is set.
void ConnectorClientEndpoint::connectorDidEmitEvent(std::string event) {
    if (auto frame = ConnectorPayload::decodeIfValid<EventFrame>(event); frame && onEvent_) {
        onEvent_(std::move(*frame));
    }
}

void ConnectorClientEndpoint::connectorDidChange() {
    if (onChange_) {
        onChange_();
    }
}

// Follows the same rule as events: an unreadable record is dropped silently.
void ConnectorClientEndpoint::connectorDidSend(std::string record) {
    if (auto sent = ConnectorPayload::decodeIfValid<SentMessageRecord>(record); sent && onSend_) {
        onSend_(std::move(*sent));
    }
}

void ConnectorClientEndpoint::connectorRequestsSendApproval(std::string request,
                                                            XPCReply<bool> reply) {
    auto approval = ConnectorPayload::decodeIfValid<SendApprovalRequest>(request);
    // Declined at once when the request can't be read or nobody is there to decide, so the agent
    // isn't left without an answer.
    if (!approval || !onApproval_) {
        reply(false);
        return;
    }
    // The reply is copied into the answer function, so the decision may come long after this
    // method has returned.
    onApproval_(std::move(*approval), [reply](bool approved) { reply(approved); });
}

// ---- IPCAgentReach ----

IPCAgentReach::IPCAgentReach(MainLoop& loop, IPCOptions options)
    : loop_(loop), options_(std::move(options)) {}

// Builds a connection in a fixed order: verifier, connection, channel, interfaces and handlers,
// then resume(). The channel must exist before the invalidation handler, which refers to it.
std::shared_ptr<AgentChannel> IPCAgentReach::open(
    const ConnectorDescriptor& descriptor, std::shared_ptr<OVConnectorClientXPCProtocol> endpoint,
    AgentChannelHandlers handlers) {
    // A new verifier for each connection, so a refusal noted here says nothing about an earlier or
    // later one. Without a verifier in the options the standard one decides.
    auto verifier = std::make_shared<const NotingVerifier>(
        options_.verifier ? options_.verifier : PeerVerifier::standard());
    // Changed on a copy: options_ keeps the original verifier, and repeated calls don't wrap one
    // noting verifier in another.
    IPCOptions options = options_;
    options.verifier = verifier;
    auto connection = IPCConnection::toService(
        descriptor.machServiceName,
        CodeSigningRequirement::peerRequirement(descriptor.bundleIdentifier), loop_,
        std::move(options));
    auto channel = std::make_shared<IPCAgentChannel>(connection, verifier);
    connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
    connection->setExportedObject(std::make_shared<ConnectorClientXPCExport>(std::move(endpoint)));
    connection->setInterruptionHandler(std::move(handlers.interrupted));
    // Weak, because the channel owns the connection and the connection keeps this handler; a
    // strong pointer would close the circle and neither would be freed.
    std::weak_ptr<IPCAgentChannel> weakChannel = channel;
    connection->setInvalidationHandler(
        [weakChannel, invalidated = std::move(handlers.invalidated)] {
            // An agent not listening yet is the requests' business: they try again.
            auto channel = weakChannel.lock();
            if (channel && channel->neverConnected()) {
                return;
            }
            if (invalidated) {
                invalidated();
            }
        });
    // Last, so that no message or failure arrives before the interfaces and handlers are in place.
    connection->resume();
    return channel;
}

// ---- ConnectorClient ----

ConnectorClient::ConnectorClient(ConnectorDescriptor descriptor,
                                 std::shared_ptr<ConnectorClientEndpoint> endpoint, MainLoop& loop,
                                 std::shared_ptr<AgentReach> reach)
    : descriptor_(std::move(descriptor)),
      endpoint_(std::move(endpoint)),
      loop_(loop),
      reach_(std::move(reach)) {}

// Gives the current channel, or opens one when there is none. After handleFailure(), giveUp() or
// an invalidation has cleared connection_, the next call here makes the new connection.
std::shared_ptr<AgentChannel> ConnectorClient::connection() {
    if (connection_) {
        return connection_;
    }
    // Needs the client to be owned by a shared_ptr. Otherwise this pointer is empty and both
    // handlers below only write their log line.
    std::weak_ptr<ConnectorClient> weak = weak_from_this();
    // A box the invalidation handler can hold before the channel exists. It is filled once open()
    // has returned, and lets the handler recognise its own channel.
    auto made = std::make_shared<std::weak_ptr<AgentChannel>>();
    const std::string name = descriptor_.helperName;
    AgentChannelHandlers handlers;
    // An interruption leaves connection_ in place: the same channel goes on after the agent's
    // restart, and only onReconnect is told.
    handlers.interrupted = [weak, name] {
        connectorLog().info("%{public}s restarted", name);
        auto self = weak.lock();
        if (self && self->onReconnect) {
            self->onReconnect();
        }
    };
    handlers.invalidated = [weak, name, made] {
        connectorLog().info("%{public}s connection invalidated", name);
        auto self = weak.lock();
        // Only the channel these handlers were made for is taken out; if a newer one has replaced
        // it, that one stays.
        if (self && self->connection_ && self->connection_ == made->lock()) {
            // Kept until the next invalidation: the failures of its pending requests, which
            // arrive after this, still ask it whether the agent was only not listening yet.
            self->lastInvalidated_ = std::move(self->connection_);
        }
    };
    connection_ = reach_->open(descriptor_, endpoint_, std::move(handlers));
    *made = connection_;
    return connection_;
}

// Decides what follows a failed request: true means try again, false means stop. Only a channel
// whose agent wasn't listening is dropped and may be tried again; any other error is logged and
// leaves connection_ as it is.
bool ConnectorClient::handleFailure(const std::shared_ptr<AgentChannel>& channel,
                                    const IPCError& error, MainLoop::TimePoint deadline,
                                    bool answered) {
    if (channel && channel->isNotListening(error)) {
        // Requests share the channel, so another one's failure may already have cleared or
        // replaced it.
        if (connection_ == channel) {
            connection_.reset();
        }
        // An answered request needs no further try, and a failure exactly at the deadline is
        // already too late.
        if (answered || loop_.now() >= deadline) {
            giveUp(channel);
            return false;
        }
        return true;
    }
    connectorLog().error("XPC error: %{public}s", error.description);
    return false;
}

// Writes the line that the invalidated handler would have written: IPCAgentReach doesn't call that
// handler for a channel that never connected, so the end is logged here once the tries are over.
void ConnectorClient::giveUp(const std::shared_ptr<AgentChannel>& channel) {
    connectorLog().info("%{public}s connection invalidated", descriptor_.helperName);
    if (connection_ == channel) {
        connection_.reset();
    }
}

// Keeps the wait between zero and kLongestCallWait: a deadline of -5 gives 0 milliseconds, and one
// above the limit gives the limit.
MainLoop::Duration ConnectorClient::callTimeout(std::int64_t deadlineMilliseconds) {
    const std::int64_t clamped =
        std::clamp<std::int64_t>(deadlineMilliseconds, 0, kLongestCallWait.count());
    return std::chrono::milliseconds(clamped);
}

namespace {

constexpr auto kTenSeconds = std::chrono::seconds(10);
constexpr auto kThirtySeconds = std::chrono::seconds(30);
constexpr auto kThreeMinutes = std::chrono::seconds(180);

}  // namespace

// Sets the pattern for the requests below: the body sends one message through the proxy and hands
// the reply to `done`, while request() gets the time limit and the value that stands for no
// answer.
Task<std::optional<ConnectorManifest>> ConnectorClient::manifest() {
    // Each request names its body and task rather than leaving them temporaries of the
    // co_await expression: g++ 12 destroys such temporaries twice.
    Body<Data> body = [](OVConnectorXPCProtocol& agent, std::function<void(Data)> done) {
        agent.manifestWithReply(XPCReply<std::string>([done](std::string r) { done(r); }));
    };
    Task<Data> pending = request<Data>(kTenSeconds, std::nullopt, std::move(body));
    const Data data = co_await std::move(pending);
    co_return decodeReply<ConnectorManifest>(data);
}

// The agent's reply carries nothing, so true says that it answered, not what it made of the
// policies. The text is captured by value and lives as long as the body.
Task<bool> ConnectorClient::setPolicies(std::string policies) {
    Body<bool> body = [policies](OVConnectorXPCProtocol& agent, std::function<void(bool)> done) {
        agent.setPolicies(policies, XPCReply<>([done] { done(true); }));
    };
    Task<bool> pending = request<bool>(kTenSeconds, false, std::move(body));
    co_return co_await std::move(pending);
}

Task<ResultFrame> ConnectorClient::call(CallFrame call) {
    // Prepared before the wait, so each way of getting no readable reply ends in the same failure,
    // under the id of the call.
    ResultFrame failure{
        call.id, CallOutcome::failure(ConnectorError::internalError(descriptor_.helperName +
                                                                    " didn't answer on the Mac.")
                                          .failure())};
    const std::string payload = ConnectorPayload::encode(call);
    Body<Data> body = [payload](OVConnectorXPCProtocol& agent, std::function<void(Data)> done) {
        agent.call(payload, XPCReply<std::string>([done](std::string r) { done(r); }));
    };
    // The only request here whose time limit comes from its caller, which is why it passes through
    // callTimeout().
    Task<Data> pending =
        request<Data>(callTimeout(call.deadlineMilliseconds), std::nullopt, std::move(body));
    const Data data = co_await std::move(pending);
    auto result = decodeReply<ResultFrame>(data);
    if (!result) {
        co_return failure;
    }
    // Only the outcome is taken from the reply. The id is the caller's own, so the result matches
    // the call whatever id the agent sent back.
    co_return ResultFrame{call.id, std::move(result->outcome)};
}

// None means that no readable answer came, which differs from a list without checks.
Task<std::optional<std::vector<DiagnosticCheck>>> ConnectorClient::diagnostics() {
    Body<Data> body = [](OVConnectorXPCProtocol& agent, std::function<void(Data)> done) {
        agent.diagnosticsWithReply(XPCReply<std::string>([done](std::string r) { done(r); }));
    };
    Task<Data> pending = request<Data>(kThirtySeconds, std::nullopt, std::move(body));
    const Data data = co_await std::move(pending);
    co_return decodeReply<std::vector<DiagnosticCheck>>(data);
}

// The result carries no events: true says only that the agent replied, and connectorDidEmitEvent()
// is the way in for events. An eventId of none is passed on as it is.
Task<bool> ConnectorClient::replayEvents(std::optional<std::string> eventId) {
    Body<bool> body = [eventId](OVConnectorXPCProtocol& agent, std::function<void(bool)> done) {
        agent.replayEventsAfterEventId(eventId, XPCReply<>([done] { done(true); }));
    };
    Task<bool> pending = request<bool>(kThirtySeconds, false, std::move(body));
    co_return co_await std::move(pending);
}

// The deadline is set once as a point in time, so all the tries together share ten seconds instead
// of starting afresh with each one.
void ConnectorClient::acknowledgeEvent(std::string eventId) {
    sendAcknowledgement(std::move(eventId), loop_.now() + kTenSeconds);
}

// Does without request(), since this message has no reply to wait for. The proxy's error handler
// is the only sign of failure, and it calls this method again while the agent isn't listening and
// time is left.
void ConnectorClient::sendAcknowledgement(std::string eventId, MainLoop::TimePoint deadline) {
    std::shared_ptr<AgentChannel> made = connection();
    std::weak_ptr<AgentChannel> weakChannel = made;
    std::weak_ptr<ConnectorClient> weak = weak_from_this();
    MainLoop* loop = &loop_;
    auto proxy = made->proxy([=](const IPCError& error) {
        // Posted because connection_ belongs to the main loop, wherever the error is reported.
        // Client and channel are held weakly, so a waiting handler keeps neither alive.
        loop->post([=] {
            auto self = weak.lock();
            auto channel = weakChannel.lock();
            if (!self || !channel || !channel->isNotListening(error)) {
                return;
            }
            if (self->connection_ == channel) {
                self->connection_.reset();
            }
            // Counts the coming wait as well, so no try is planned for a time past the deadline.
            if (self->loop_.now() + kRetryInterval > deadline) {
                self->giveUp(channel);
                return;
            }
            self->loop_.after(kRetryInterval, [weak, eventId, deadline] {
                if (auto again = weak.lock()) {
                    again->sendAcknowledgement(eventId, deadline);
                }
            });
        });
    });
    if (proxy) {
        // The error handler above took its own copy of eventId when it was made, so moving it away
        // here doesn't harm a later try.
        proxy->acknowledgeEvent(std::move(eventId));
    }
}

Task<std::optional<ConnectorLocalStatus>> ConnectorClient::localStatus() {
    Body<Data> body = [](OVConnectorXPCProtocol& agent, std::function<void(Data)> done) {
        agent.localStatusWithReply(XPCReply<std::string>([done](std::string r) { done(r); }));
    };
    Task<Data> pending = request<Data>(kTenSeconds, std::nullopt, std::move(body));
    const Data data = co_await std::move(pending);
    co_return decodeReply<ConnectorLocalStatus>(data);
}

// As with setPolicies(), true means that the agent replied, and false that no answer came.
Task<bool> ConnectorClient::resumeSending(std::string agentId) {
    Body<bool> body = [agentId](OVConnectorXPCProtocol& agent, std::function<void(bool)> done) {
        agent.resumeSendingWithAgentId(agentId, XPCReply<>([done] { done(true); }));
    };
    Task<bool> pending = request<bool>(kTenSeconds, false, std::move(body));
    co_return co_await std::move(pending);
}

// The kind travels as its raw text, and the status comes back as text too: it is checked against
// PermissionStatus but not converted, so the caller gets the agent's own word.
Task<std::optional<std::string>> ConnectorClient::requestPermission(PermissionKind kind) {
    const std::string raw(rawValue(kind));
    Body<Data> body = [raw](OVConnectorXPCProtocol& agent, std::function<void(Data)> done) {
        agent.requestPermission(raw, XPCReply<std::string>([done](std::string r) { done(r); }));
    };
    Task<Data> pending = request<Data>(kThreeMinutes, std::nullopt, std::move(body));
    const Data status = co_await std::move(pending);
    // A text that is no permission status doesn't read.
    if (!status || !fromRawValue<PermissionStatus>(*status)) {
        co_return std::nullopt;
    }
    co_return status;
}

Task<std::optional<SharedFolderReply>> ConnectorClient::shareFolders(SharedFolderRequest request) {
    const std::string payload = ConnectorPayload::encode(request);
    Body<Data> body = [payload](OVConnectorXPCProtocol& agent, std::function<void(Data)> done) {
        agent.localSettings(payload, XPCReply<std::string>([done](std::string r) { done(r); }));
    };
    // Written with `this->` because the parameter named request hides the method.
    Task<Data> pending = this->request<Data>(kThreeMinutes, std::nullopt, std::move(body));
    const Data data = co_await std::move(pending);
    co_return decodeReply<SharedFolderReply>(data);
}

// Uses the same localSettings message as shareFolders(); only the encoded payload differs, and
// each method decodes its own kind of reply.
Task<std::optional<std::string>> ConnectorClient::appleAccount() {
    const std::string payload = ConnectorPayload::encode(AppleAccountRequest{true});
    Body<Data> body = [payload](OVConnectorXPCProtocol& agent, std::function<void(Data)> done) {
        agent.localSettings(payload, XPCReply<std::string>([done](std::string r) { done(r); }));
    };
    Task<Data> pending = request<Data>(kTenSeconds, std::nullopt, std::move(body));
    const Data data = co_await std::move(pending);
    auto reply = decodeReply<AppleAccountReply>(data);
    if (!reply) {
        co_return std::nullopt;
    }
    co_return reply->appleAccount;
}

}  // namespace orvell::app

/*
 * Plays the agent's side of the connector protocol. A Proxy turns each protocol call into a
 * selector and an optional argument, and deliver records them and schedules the scripted outcome
 * on the agent's loop. The proxies of one connection share its Channel, which holds the error
 * handlers of unanswered requests and whether the connection is dead. crash fails those requests
 * and raises the channel's generation, so that replies scheduled earlier are dropped.
 */
#include "tests/support/FakeAgent.hpp"

#include <functional>

namespace orvell::testing {

// The state of one connection. It refers to the agent weakly, so an open connection doesn't keep
// the agent alive.
class FakeAgent::Channel final : public app::AgentChannel {
public:
    Channel(std::weak_ptr<FakeAgent> agent, app::AgentChannelHandlers handlers)
        : agent(std::move(agent)), handlers(std::move(handlers)) {}

    std::shared_ptr<OVConnectorXPCProtocol> proxy(IPCErrorHandler onError) override;
    // True for a missing agent only: a refusal is also `invalidated` but leaves notListening
    // false.
    bool isNotListening(const IPCError& error) const override {
        return error.code == IPCErrorCode::invalidated && notListening;
    }

    std::weak_ptr<FakeAgent> agent;
    app::AgentChannelHandlers handlers;
    // Never reset: after setMissing(false) or setRefusing(false), a client needs a new connection.
    bool dead = false;
    bool notListening = false;
    // Counts the crashes this connection went through.
    int generation = 0;
    std::uint64_t nextId = 0;
    // The error handler of each request still waiting for its reply, by request id.
    std::map<std::uint64_t, IPCErrorHandler> pending;
    // Set by open, so that proxy can hand out shared ownership; a strong pointer here would keep
    // the channel alive forever.
    std::weak_ptr<Channel> self;
};

// Holds its channel strongly, so the connection's state lasts as long as a proxy is in use.
class FakeAgent::Proxy final : public OVConnectorXPCProtocol {
public:
    Proxy(std::shared_ptr<Channel> channel, IPCErrorHandler onError)
        : channel_(std::move(channel)), onError_(std::move(onError)) {}

    void manifestWithReply(XPCReply<std::string> reply) override {
        withData("manifestWithReply:", std::nullopt, reply);
    }
    void setPolicies(std::string policies, XPCReply<> reply) override {
        withoutData("setPolicies:reply:", policies, reply);
    }
    void call(std::string call, XPCReply<std::string> reply) override {
        withData("call:reply:", call, reply);
    }
    void diagnosticsWithReply(XPCReply<std::string> reply) override {
        withData("diagnosticsWithReply:", std::nullopt, reply);
    }
    void replayEventsAfterEventId(std::optional<std::string> eventId, XPCReply<> reply) override {
        withoutData("replayEventsAfterEventId:reply:", eventId, reply);
    }
    // One-way: the empty answer makes deliver stop after recording, though a dead connection still
    // reports its error.
    void acknowledgeEvent(std::string eventId) override {
        deliver("acknowledgeEvent:", eventId, {});
    }
    void localStatusWithReply(XPCReply<std::string> reply) override {
        withData("localStatusWithReply:", std::nullopt, reply);
    }
    void resumeSendingWithAgentId(std::string agentId, XPCReply<> reply) override {
        withoutData("resumeSendingWithAgentId:reply:", agentId, reply);
    }
    void requestPermission(std::string kind, XPCReply<std::string> reply) override {
        withData("requestPermission:reply:", kind, reply);
    }
    void localSettings(std::string request, XPCReply<std::string> reply) override {
        withData("localSettings:reply:", request, reply);
    }

private:
    void withData(const std::string& selector, std::optional<std::string> argument,
                  XPCReply<std::string> reply) {
        deliver(selector, std::move(argument), [reply](const std::string& data) { reply(data); });
    }
    // The scripted data is dropped here, so a garbage script looks like a plain reply to these
    // methods.
    void withoutData(const std::string& selector, std::optional<std::string> argument,
                     XPCReply<> reply) {
        deliver(selector, std::move(argument), [reply](const std::string&) { reply(); });
    }

    // Records the message, then answers it as scripted; `answer` is empty for one-way ones.
    void deliver(const std::string& selector, std::optional<std::string> argument,
                 std::function<void(const std::string&)> answer) {
        auto agent = channel_->agent.lock();
        if (!agent) {
            return;
        }
        // Recorded before the connection is checked, so sent() also lists messages that failed.
        agent->sent_.push_back(Sent{selector, argument});
        ManualLoop& loop = agent->loop_;
        std::shared_ptr<Channel> channel = channel_;
        IPCErrorHandler onError = onError_;
        // A missing or refusing agent shows at the first message, not when the connection is
        // opened.
        if (!channel->dead && (agent->missing_ || agent->refusing_)) {
            channel->dead = true;
            channel->notListening = agent->missing_;
            // Runs once per connection, since `dead` is set by now, and is posted ahead of the
            // message's own error.
            if (agent->refusing_ && channel->handlers.invalidated) {
                loop.post(channel->handlers.invalidated);
            }
        }
        if (channel->dead) {
            const std::string text = channel->notListening ? "Couldn't connect to the agent."
                                                           : "The agent isn't the one required.";
            loop.post([onError, text] { onError(IPCError{IPCErrorCode::invalidated, text}); });
            return;
        }
        if (!answer) {
            return;
        }
        const std::uint64_t id = channel->nextId++;
        channel->pending[id] = onError;
        const int generation = channel->generation;
        auto found = agent->scripts_.find(selector);
        const Script script =
            found == agent->scripts_.end() ? Script{Script::Mode::now, "{}", {}} : found->second;
        // Answers only if the request is still pending in the same generation. A delayed reply
        // made in generation 0 finds 1 after a crash and does nothing, so a request never gets
        // both an error and a reply.
        auto send = [channel, id, generation, answer](std::string data) {
            if (channel->generation != generation || !channel->pending.erase(id)) {
                return;
            }
            answer(data);
        };
        switch (script.mode) {
            case Script::Mode::now:
                loop.post([send, data = script.reply] { send(data); });
                break;
            case Script::Mode::later:
                loop.after(script.delay, [send, data = script.reply] { send(data); });
                break;
            // The request stays pending, so a crash still fails it.
            case Script::Mode::never:
                break;
            case Script::Mode::garbage:
                loop.post([send] { send("\xff not json"); });
                break;
        }
    }

    std::shared_ptr<Channel> channel_;
    IPCErrorHandler onError_;
};

std::shared_ptr<OVConnectorXPCProtocol> FakeAgent::Channel::proxy(IPCErrorHandler onError) {
    return std::make_shared<Proxy>(self.lock(), std::move(onError));
}

// Succeeds and counts the connection even when the agent is missing or refusing. The agent must be
// owned by a shared_ptr: otherwise weak_from_this is empty and deliver silently drops every
// message.
std::shared_ptr<app::AgentChannel> FakeAgent::open(
    const ConnectorDescriptor&, std::shared_ptr<OVConnectorClientXPCProtocol> endpoint,
    app::AgentChannelHandlers handlers) {
    ++opened_;
    endpoint_ = std::move(endpoint);
    auto channel = std::make_shared<Channel>(weak_from_this(), std::move(handlers));
    channel->self = channel;
    channels_.push_back(channel);
    return channel;
}

// The connections aren't marked dead, so messages sent after the crash are answered as scripted
// again.
void FakeAgent::crash() {
    for (const auto& weak : channels_) {
        auto channel = weak.lock();
        if (!channel || channel->dead) {
            continue;
        }
        ++channel->generation;
        // Moved out and then cleared, because a moved-from map has no guaranteed content.
        auto pending = std::move(channel->pending);
        channel->pending.clear();
        for (auto& [id, onError] : pending) {
            loop_.post([onError = std::move(onError)] {
                onError(IPCError{IPCErrorCode::interrupted, "The agent went away."});
            });
        }
        // Posted after the errors of the pending requests.
        if (channel->handlers.interrupted) {
            loop_.post(channel->handlers.interrupted);
        }
    }
}

}  // namespace orvell::testing

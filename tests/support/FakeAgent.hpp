#pragma once

// FakeAgent: an agent that a ConnectorClient reaches on a ManualLoop, in place of the IPC layer.
// Each method answers as scripted (at once, after a delay, never, or with bytes that don't
// read); the agent can crash (pending requests fail, the interruption handler runs), be missing
// (its connections fail as if no one listened) or refuse the client (the connection is
// invalidated). Everything it was sent is recorded.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ConnectorClient.hpp"
#include "platform/runtime/ManualLoop.hpp"

namespace orvell::testing {

class FakeAgent final : public app::AgentReach, public std::enable_shared_from_this<FakeAgent> {
public:
    struct Script {
        enum class Mode { now, later, never, garbage };
        Mode mode = Mode::now;
        // The reply's data for methods that answer data.
        std::string reply;
        MainLoop::Duration delay{};
    };
    struct Sent {
        std::string selector;
        std::optional<std::string> argument;
    };

    explicit FakeAgent(ManualLoop& loop) : loop_(loop) {}

    // How each selector ("manifestWithReply:", "call:reply:", ...) answers; unscripted ones
    // answer at once with {}.
    void answer(const std::string& selector, std::string reply) {
        scripts_[selector] = Script{Script::Mode::now, std::move(reply), {}};
    }
    void answerAfter(const std::string& selector, MainLoop::Duration delay, std::string reply) {
        scripts_[selector] = Script{Script::Mode::later, std::move(reply), delay};
    }
    void never(const std::string& selector) {
        scripts_[selector] = Script{Script::Mode::never, {}, {}};
    }
    void garbage(const std::string& selector) {
        scripts_[selector] = Script{Script::Mode::garbage, {}, {}};
    }

    // No one listens: connections fail until it is present again.
    void setMissing(bool missing) { missing_ = missing; }
    // The agent fails the identity check.
    void setRefusing(bool refusing) { refusing_ = refusing; }
    // The process goes away: every pending request fails, each open connection is interrupted.
    void crash();

    const std::vector<Sent>& sent() const { return sent_; }
    int connectionsOpened() const { return opened_; }
    // The endpoint the last connection exported.
    std::shared_ptr<OVConnectorClientXPCProtocol> endpoint() const { return endpoint_; }

    std::shared_ptr<app::AgentChannel> open(const ConnectorDescriptor& descriptor,
                                            std::shared_ptr<OVConnectorClientXPCProtocol> endpoint,
                                            app::AgentChannelHandlers handlers) override;

private:
    class Channel;
    class Proxy;
    friend class Proxy;

    ManualLoop& loop_;
    std::map<std::string, Script> scripts_;
    std::vector<Sent> sent_;
    bool missing_ = false;
    bool refusing_ = false;
    int opened_ = 0;
    std::shared_ptr<OVConnectorClientXPCProtocol> endpoint_;
    std::vector<std::weak_ptr<Channel>> channels_;
};

}  // namespace orvell::testing

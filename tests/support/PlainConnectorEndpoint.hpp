#pragma once

// An agent's endpoint that answers every message at once with a plain value ("{}", "[]", no
// arguments, "UNKNOWN"); tests and benchmarks override the messages they care about.

#include <optional>
#include <string>

#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"

namespace orvell::testing {

class PlainConnectorEndpoint : public OVConnectorXPCProtocol {
public:
    void manifestWithReply(XPCReply<std::string> reply) override { reply("{}"); }
    void setPolicies(std::string, XPCReply<> reply) override { reply(); }
    void call(std::string, XPCReply<std::string> reply) override { reply("{}"); }
    void diagnosticsWithReply(XPCReply<std::string> reply) override { reply("[]"); }
    void replayEventsAfterEventId(std::optional<std::string>, XPCReply<> reply) override {
        reply();
    }
    void acknowledgeEvent(std::string) override {}
    void localStatusWithReply(XPCReply<std::string> reply) override { reply("{}"); }
    void resumeSendingWithAgentId(std::string, XPCReply<> reply) override { reply(); }
    void requestPermission(std::string, XPCReply<std::string> reply) override { reply("UNKNOWN"); }
    void localSettings(std::string, XPCReply<std::string> reply) override { reply("{}"); }
};

}  // namespace orvell::testing

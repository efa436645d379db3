#pragma once

// A frame from the service to the Mac: welcome, policies, call, ack or pong. The policies frame
// keeps its rules as JSONValues; each connector types them itself.

#include <cstdint>
#include <utility>
#include <variant>

#include "kit/protocol/frames/AckFrame.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/WelcomeFrame.hpp"

namespace orvell {

class WorkerFrame {
public:
    enum class Kind : std::uint8_t { welcome, policies, call, ack, pong };

    static WorkerFrame welcome(WelcomeFrame frame) { return WorkerFrame(std::move(frame)); }
    static WorkerFrame policies(ConnectorPoliciesFrame<JSONValue> frame) {
        return WorkerFrame(std::move(frame));
    }
    static WorkerFrame call(CallFrame frame) { return WorkerFrame(std::move(frame)); }
    static WorkerFrame ack(AckFrame frame) { return WorkerFrame(std::move(frame)); }
    static WorkerFrame pong() { return WorkerFrame(Pong{}); }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }

    // The payload of one case, or null for every other case.
    const WelcomeFrame* ifWelcome() const { return std::get_if<WelcomeFrame>(&payload_); }
    const ConnectorPoliciesFrame<JSONValue>* ifPolicies() const {
        return std::get_if<ConnectorPoliciesFrame<JSONValue>>(&payload_);
    }
    const CallFrame* ifCall() const { return std::get_if<CallFrame>(&payload_); }
    const AckFrame* ifAck() const { return std::get_if<AckFrame>(&payload_); }

    bool operator==(const WorkerFrame&) const = default;

private:
    struct Pong {
        bool operator==(const Pong&) const = default;
    };
    using Payload =
        std::variant<WelcomeFrame, ConnectorPoliciesFrame<JSONValue>, CallFrame, AckFrame, Pong>;

    template <class T>
    explicit WorkerFrame(T payload) : payload_(std::in_place_type<T>, std::move(payload)) {}

    Payload payload_;
};

}  // namespace orvell

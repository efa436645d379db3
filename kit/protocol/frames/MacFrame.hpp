/*
 * Holds one of five payloads in a variant and derives the kind from the alternative in use, so
 * kind and payload can't disagree. Frames are made through the named factories; a reader asks for
 * the kind and then takes the payload from the matching accessor, as FrameCoder does when it
 * writes.
 */
#pragma once

// A frame from the Mac to the service: hello, result, event, sleep or ping.

#include <cstdint>
#include <utility>
#include <variant>

#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/frames/HelloFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/frames/SleepFrame.hpp"

namespace orvell {

class MacFrame {
public:
    // Must keep the order of Payload's alternatives, since kind() casts the variant's index, and
    // that of FrameCoder's table of type texts.
    enum class Kind : std::uint8_t { hello, result, event, sleep, ping };

    static MacFrame hello(HelloFrame frame) { return MacFrame(std::move(frame)); }
    static MacFrame result(ResultFrame frame) { return MacFrame(std::move(frame)); }
    static MacFrame event(EventFrame frame) { return MacFrame(std::move(frame)); }
    static MacFrame sleep(SleepFrame frame) { return MacFrame(std::move(frame)); }
    static MacFrame ping() { return MacFrame(Ping{}); }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }

    // The payload of one case, or null for every other case.
    const HelloFrame* ifHello() const { return std::get_if<HelloFrame>(&payload_); }
    const ResultFrame* ifResult() const { return std::get_if<ResultFrame>(&payload_); }
    const EventFrame* ifEvent() const { return std::get_if<EventFrame>(&payload_); }
    const SleepFrame* ifSleep() const { return std::get_if<SleepFrame>(&payload_); }

    bool operator==(const MacFrame&) const = default;

private:
    // An empty alternative, so that ping has an index of its own; any two pings are equal.
    struct Ping {
        bool operator==(const Ping&) const = default;
    };
    using Payload = std::variant<HelloFrame, ResultFrame, EventFrame, SleepFrame, Ping>;

    template <class T>
    explicit MacFrame(T payload) : payload_(std::in_place_type<T>, std::move(payload)) {}

    Payload payload_;
};

}  // namespace orvell

#pragma once

// Something that happened in a connector's data ("message.received"); connectors keep these for
// replay until the service acknowledges them.

#include <cstdint>
#include <string>

#include "kit/protocol/connector/ConnectorID.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct EventFrame {
    ConnectorID connector = ConnectorID::messages;
    std::string name;
    // Identifies the event within its connector; acknowledgement and replay name it.
    std::string eventId;
    // Milliseconds since 1970, kept exactly (beyond 2^53 too).
    std::int64_t occurredAtMilliseconds = 0;
    JSONObject data;

    bool operator==(const EventFrame&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("connector", &EventFrame::connector),
            field("name", &EventFrame::name),
            field("eventId", &EventFrame::eventId),
            field("occurredAtMilliseconds", &EventFrame::occurredAtMilliseconds),
            field("data", &EventFrame::data),
        };
    }
};

}  // namespace orvell

#pragma once

// The service's acknowledgement of one event; it reaches the connector as the event id alone.

#include <string>

#include "kit/protocol/connector/ConnectorID.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct AckFrame {
    ConnectorID connector = ConnectorID::messages;
    std::string eventId;

    bool operator==(const AckFrame&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("connector", &AckFrame::connector),
            field("eventId", &AckFrame::eventId),
        };
    }
};

}  // namespace orvell

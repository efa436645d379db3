#pragma once

// The service's answer to hello: the device's identity and the last event it acknowledged for
// each connector.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kit/protocol/connector/ConnectorID.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct WelcomeFrame {
    std::int64_t protocolVersion = 0;
    std::string deviceId;
    std::string accountLabel;
    // Connector wire identifier to event identifier; may be empty.
    std::map<std::string, std::string> lastEventId;

    // The event the service last acknowledged for the connector, or none.
    std::optional<std::string> lastEventIdFor(ConnectorID connector) const {
        if (auto it = lastEventId.find(std::string(rawValue(connector))); it != lastEventId.end()) {
            return it->second;
        }
        return std::nullopt;
    }

    bool operator==(const WelcomeFrame&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("protocolVersion", &WelcomeFrame::protocolVersion),
            field("deviceId", &WelcomeFrame::deviceId),
            field("accountLabel", &WelcomeFrame::accountLabel),
            field("lastEventId", &WelcomeFrame::lastEventId),
        };
    }
};

}  // namespace orvell

#pragma once

// What a connector reports about itself beyond its manifest: the calling apps whose sending it
// has paused until the person resumes them (only the Messages connector pauses sending).

#include <cstdint>
#include <string>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct PausedAgent {
    // The calling app's identifier (the agentId of its calls); the record's identity.
    std::string agentId;
    std::string name;
    // When the pause began, in milliseconds since 1970.
    std::int64_t pausedAtMilliseconds = 0;

    bool operator==(const PausedAgent&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("agentId", &PausedAgent::agentId),
            field("name", &PausedAgent::name),
            field("pausedAtMilliseconds", &PausedAgent::pausedAtMilliseconds),
        };
    }
};

struct ConnectorLocalStatus {
    std::vector<PausedAgent> sendingPaused;

    bool operator==(const ConnectorLocalStatus&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("sendingPaused", &ConnectorLocalStatus::sendingPaused)};
    }
};

}  // namespace orvell

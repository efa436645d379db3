#pragma once

// One tool call from the service, and the AI app on whose behalf it is made.

#include <cstdint>
#include <optional>
#include <string>

#include "kit/protocol/connector/ConnectorID.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct CallAgent {
    std::string agentId;
    std::string name;

    bool operator==(const CallAgent&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("agentId", &CallAgent::agentId),
            field("name", &CallAgent::name),
        };
    }
};

struct CallFrame {
    std::string id;
    ConnectorID connector = ConnectorID::messages;
    std::string tool;  // snake case, "send_message"
    // Absent or null reads as the empty map; always written.
    JSONObject arguments;
    // None for a call of the service's rules editor; absent or null reads as none, and none is
    // written as null.
    std::optional<CallAgent> agent;
    // How long the service waits for the result.
    std::int64_t deadlineMilliseconds = 0;

    bool operator==(const CallFrame&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("id", &CallFrame::id),
            field("connector", &CallFrame::connector),
            field("tool", &CallFrame::tool),
            field("arguments", &CallFrame::arguments, FieldRule::defaultWhenMissing),
            field("agent", &CallFrame::agent, FieldRule::nullWhenUnset),
            field("deadlineMilliseconds", &CallFrame::deadlineMilliseconds),
        };
    }
};

}  // namespace orvell

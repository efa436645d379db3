#pragma once

// What one AI app (an agent, in the protocol's words) may do with one connector: an access level
// and the connector's rules. On the application's side the rules stay a JSONValue; a connector
// reads them as its own rule set.

#include <array>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

// Ordered off < read < write.
enum class AccessLevel { off, read, write };

template <>
struct JsonEnum<AccessLevel> {
    static constexpr std::array<EnumCase<AccessLevel>, 3> cases{{
        {AccessLevel::off, "OFF"},
        {AccessLevel::read, "READ"},
        {AccessLevel::write, "WRITE"},
    }};
};

template <class Rules>
struct AgentPolicy {
    std::string agentId;
    std::string name;
    AccessLevel access = AccessLevel::off;
    Rules rules{};

    bool operator==(const AgentPolicy&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("agentId", &AgentPolicy::agentId),
            field("name", &AgentPolicy::name),
            field("access", &AgentPolicy::access),
            field("rules", &AgentPolicy::rules),
        };
    }
};

}  // namespace orvell

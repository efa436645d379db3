#pragma once

// The Messages rules of every app as the service last pushed them, kept in the connector's saved
// state. Its JSON form: {"records": {"<agentId>": {"latest": <AgentPolicy>}}}; every key is
// required except those inside "rules", which take their defaults. A book is a plain value; the
// state store guards it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connectors/messages/EffectivePolicy.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/policy/AgentPolicy.hpp"
#include "kit/protocol/policy/MessagesRules.hpp"

namespace orvell::messages {

struct AgentPolicyRecord {
    AgentPolicy<MessagesRules> latest;

    bool operator==(const AgentPolicyRecord&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("latest", &AgentPolicyRecord::latest)};
    }
};

struct PolicyBook {
    std::map<std::string, AgentPolicyRecord> records;

    bool operator==(const PolicyBook&) const = default;

    // Replaces the whole book with the list's policies: apps the list leaves out are gone, and of
    // two policies for one app the later wins.
    void apply(const std::vector<AgentPolicy<MessagesRules>>& policies);

    // The app's latest policy as its one rule set; none when the book has no entry for it.
    std::optional<EffectivePolicy> effective(const std::string& agentId) const;

    // One effective policy per entry, in ascending order of agent id (byte order).
    std::vector<EffectivePolicy> effectivePolicies() const;

    static constexpr auto jsonFields() {
        return std::tuple{field("records", &PolicyBook::records)};
    }
};

}  // namespace orvell::messages

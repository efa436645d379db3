#pragma once

// The policies a connector holds: the latest AgentPolicy of every AI app, keyed by the app's
// identifier, and the effective policy of the app that makes a call.
//
// Its JSON form is the one the connectors keep in their saved state:
//   {"records": {"<agentId>": {"latest": <AgentPolicy>}, ...}}
// A book is a plain value; whoever shares one between threads guards it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/policy/AgentPolicy.hpp"
#include "kit/protocol/policy/ConnectorRuleSet.hpp"
#include "kit/protocol/policy/HeldPolicy.hpp"

namespace orvell {

// What a connector keeps for one app: the policy most recently received (never older ones).
template <ConnectorRuleSet R>
struct HeldPolicyRecord {
    AgentPolicy<R> latest;

    bool operator==(const HeldPolicyRecord&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("latest", &HeldPolicyRecord::latest)};
    }
};

template <ConnectorRuleSet R>
struct HeldPolicyBook {
    std::map<std::string, HeldPolicyRecord<R>> records;

    bool operator==(const HeldPolicyBook&) const = default;

    // Replaces every record with the policies of one policies frame: an app the list does not
    // name loses its record, and of two policies for one app the later in the list wins.
    void apply(const std::vector<AgentPolicy<R>>& policies) {
        std::map<std::string, HeldPolicyRecord<R>> next;
        for (const AgentPolicy<R>& policy : policies) {
            next.insert_or_assign(policy.agentId, HeldPolicyRecord<R>{policy});
        }
        records = std::move(next);
    }

    // Drops every record, so that no app may use the connector until the next policies frame
    // (what a connector does when a frame that may narrow access cannot be read).
    void clear() { records.clear(); }

    bool empty() const { return records.empty(); }

    // The effective policy of one app; none when the book holds no record for it.
    std::optional<HeldPolicy<R>> effective(const std::string& agentId) const {
        const auto it = records.find(agentId);
        if (it == records.end()) {
            return std::nullopt;
        }
        const AgentPolicy<R>& latest = it->second.latest;
        return HeldPolicy<R>{agentId, latest.name, latest.access, {latest.rules}};
    }

    // The effective policy of every app, in ascending order of the app identifiers.
    std::vector<HeldPolicy<R>> effectivePolicies() const {
        std::vector<HeldPolicy<R>> out;
        out.reserve(records.size());
        for (const auto& [agentId, record] : records) {
            out.push_back(HeldPolicy<R>{
                agentId, record.latest.name, record.latest.access, {record.latest.rules}});
        }
        return out;
    }

    static constexpr auto jsonFields() {
        return std::tuple{field("records", &HeldPolicyBook::records)};
    }
};

}  // namespace orvell

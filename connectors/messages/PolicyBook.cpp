/*
 * Keeps one record per app id, replaced as a whole by apply, and builds effective policies afresh
 * from those records on each request.
 */
#include "connectors/messages/PolicyBook.hpp"

namespace orvell::messages {

namespace {

EffectivePolicy effectiveOf(const std::string& agentId, const AgentPolicyRecord& record) {
    return EffectivePolicy(agentId, record.latest.name, record.latest.access,
                           {record.latest.rules});
}

}  // namespace

void PolicyBook::apply(const std::vector<AgentPolicy<MessagesRules>>& policies) {
    // Filled aside and moved in at the end, so an exception while copying a policy leaves the old
    // records untouched.
    std::map<std::string, AgentPolicyRecord> next;
    for (const AgentPolicy<MessagesRules>& policy : policies) {
        next.insert_or_assign(policy.agentId, AgentPolicyRecord{policy});
    }
    records = std::move(next);
}

std::optional<EffectivePolicy> PolicyBook::effective(const std::string& agentId) const {
    const auto it = records.find(agentId);
    if (it == records.end()) {
        return std::nullopt;
    }
    return effectiveOf(agentId, it->second);
}

std::vector<EffectivePolicy> PolicyBook::effectivePolicies() const {
    std::vector<EffectivePolicy> out;
    out.reserve(records.size());
    // The map iterates in key order, which gives the result its order without a sort.
    for (const auto& [agentId, record] : records) {
        out.push_back(effectiveOf(agentId, record));
    }
    return out;
}

}  // namespace orvell::messages

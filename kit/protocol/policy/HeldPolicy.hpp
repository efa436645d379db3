#pragma once

// The effective policy of one AI app as a connector applies it to a call. Computed from a
// HeldPolicyBook for every call; it has no JSON form.

#include <algorithm>
#include <concepts>
#include <string>
#include <vector>

#include "kit/protocol/policy/AgentPolicy.hpp"
#include "kit/protocol/policy/ConnectorRuleSet.hpp"

namespace orvell {

template <ConnectorRuleSet R>
struct HeldPolicy {
    std::string agentId;
    std::string name;
    AccessLevel access = AccessLevel::off;
    // The rule sets in force; a book answers exactly one. With none, nothing is allowed.
    std::vector<R> ruleSets;

    bool operator==(const HeldPolicy&) const = default;

    bool canRead() const { return access >= AccessLevel::read && !ruleSets.empty(); }
    bool canWrite() const { return access == AccessLevel::write && !ruleSets.empty(); }

    // True when there is at least one rule set and `test` holds for each, in order (stops at the
    // first that fails).
    template <std::predicate<const R&> Test>
    bool all(Test&& test) const {
        return !ruleSets.empty() && std::all_of(ruleSets.begin(), ruleSets.end(), test);
    }
};

}  // namespace orvell

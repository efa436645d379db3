#pragma once

// What the Browser connector remembers between runs, saved as one JSON file by BrowserStateStore:
// the latest Browser rules of every calling app and the times of each app's clicks and typing,
// from which the daily action cap is counted. Both keys are required when the file is read.
//
//   {"policies": <HeldPolicyBook>, "actions": {"actions": {"<agentId>": [<ms since 1970>...]}}}

#include <cstdint>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/policy/BrowserRules.hpp"
#include "kit/protocol/policy/HeldPolicyBook.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::browser {

// Each app's actions of the last 24 hours (StampCounter.hpp).
struct BrowserActionCounter {
    StampLists actions;

    bool operator==(const BrowserActionCounter&) const = default;

    std::int64_t count(const std::string& agentId, std::int64_t now) const {
        return countStamps(actions, agentId, now);
    }
    void record(const std::string& agentId, std::int64_t now) {
        recordStamp(actions, agentId, now);
    }

    static constexpr auto jsonFields() {
        return std::tuple{field("actions", &BrowserActionCounter::actions)};
    }
};

struct BrowserConnectorState {
    HeldPolicyBook<BrowserRules> policies;
    BrowserActionCounter actions;

    bool operator==(const BrowserConnectorState&) const = default;

    // No policies, no actions.
    static BrowserConnectorState fresh() { return {}; }

    static constexpr auto jsonFields() {
        return std::tuple{field("policies", &BrowserConnectorState::policies),
                          field("actions", &BrowserConnectorState::actions)};
    }
};

}  // namespace orvell::browser

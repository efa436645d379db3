#pragma once

// Table helpers of the rule-set tests: a reading case names the text and how the expected rules
// differ from the rule set's defaults; a failing case names the text and the key path the error
// must point at, in the rule set and in the agent policy that carries it. The checks themselves
// are the shared ones of tests/support/JsonFixtures.hpp.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/policy/AgentPolicy.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {

template <class R>
struct RulesReadCase {
    const char* text;
    std::function<void(R&)> change;  // applied to a copy of R::defaults; empty: the defaults
};

template <class R>
void expectRulesRead(const std::vector<RulesReadCase<R>>& cases) {
    for (const RulesReadCase<R>& c : cases) {
        SCOPED_TRACE(c.text);
        R expected = R::defaults;
        if (c.change) {
            c.change(expected);
        }
        expectReads(c.text, expected);
    }
}

struct RulesFailCase {
    const char* text;
    const char* path;  // where the error points, inside the rules
};

// Each text must fail to read as the rule set, and then also fail the agent policy that carries
// it, with the error pointing into "rules".
template <class R>
void expectRulesFail(const std::vector<RulesFailCase>& cases) {
    for (const RulesFailCase& c : cases) {
        SCOPED_TRACE(c.text);
        expectReadFails<R>(c.text, c.path);
        const std::string policy =
            std::string(R"({"access":"WRITE","agentId":"a1","name":"App","rules":)") + c.text + "}";
        const std::string inRules = *c.path ? std::string("rules.") + c.path : "rules";
        expectReadFails<AgentPolicy<R>>(policy, inRules);
    }
}

}  // namespace orvell

#pragma once

// Table helpers shared by the rule-set tests: a reading case names the text and how the expected
// rules differ from the rule set's defaults; a failing case names the text and the key path the
// error must point at.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/protocol/AgentPolicy.hpp"
#include "kit/protocol/JsonRecord.hpp"

namespace orvell::testing {

template <class R>
struct ReadCase {
    const char* text;
    std::function<void(R&)> change;  // applied to a copy of R::defaults; empty: the defaults
};

template <class R>
void expectReads(const std::vector<ReadCase<R>>& cases) {
    for (const ReadCase<R>& c : cases) {
        R expected = R::defaults;
        if (c.change) {
            c.change(expected);
        }
        try {
            const R actual = decodeJson<R>(c.text);
            EXPECT_TRUE(actual == expected) << c.text << "\n read: " << encodeJson(actual)
                                            << "\n want: " << encodeJson(expected);
        } catch (const JsonReadError& e) {
            ADD_FAILURE() << c.text << ": " << e.what();
        }
    }
}

struct FailCase {
    const char* text;
    const char* path;  // where the error points, inside the rules
};

// Each text must fail to read as the rule set, and then also fail the agent policy that carries
// it, with the error pointing into "rules".
template <class R>
void expectFails(const std::vector<FailCase>& cases) {
    for (const FailCase& c : cases) {
        try {
            decodeJson<R>(c.text);
            ADD_FAILURE() << "read: " << c.text;
        } catch (const JsonReadError& e) {
            EXPECT_EQ(e.path(), c.path) << c.text;
        }
        const std::string policy =
            std::string(R"({"access":"WRITE","agentId":"a1","name":"App","rules":)") + c.text + "}";
        const std::string inRules = *c.path ? std::string("rules.") + c.path : "rules";
        try {
            decodeJson<AgentPolicy<R>>(policy);
            ADD_FAILURE() << "read as a policy: " << c.text;
        } catch (const JsonReadError& e) {
            EXPECT_EQ(e.path(), inRules) << c.text;
        }
    }
}

// A rule set written and read back is the same rule set.
template <class R>
void expectRoundTrip(const R& rules) {
    const R back = decodeJson<R>(encodeJson(rules));
    EXPECT_TRUE(back == rules) << encodeJson(rules) << "\n read back: " << encodeJson(back);
}

}  // namespace orvell::testing

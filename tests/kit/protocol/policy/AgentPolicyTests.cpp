/*
 * Pins the exact wire texts of the access levels and the decoding of a policy whose rules stay raw
 * JSON.
 */
#include "kit/protocol/policy/AgentPolicy.hpp"

#include <gtest/gtest.h>

namespace orvell {
namespace {

TEST(AccessLevelTest, OrderAndExactWireTexts) {
    // Access grows from off through read to write, so a reordered or inserted level has to keep
    // this ranking.
    EXPECT_LT(AccessLevel::off, AccessLevel::read);
    EXPECT_LT(AccessLevel::read, AccessLevel::write);
    EXPECT_EQ(fromRawValue<AccessLevel>("WRITE"), AccessLevel::write);
    for (const char* text : {"write", "Read", "off", ""}) {
        EXPECT_EQ(fromRawValue<AccessLevel>(text), std::nullopt) << text;
    }
}

TEST(AgentPolicyTest, UntypedRulesTravelAsTheyCame) {
    const char* text = R"({"access":"READ","agentId":"a1","name":"App","rules":{"x":[1,"y"]}})";
    const auto policy = decodeJson<AgentPolicy<JSONValue>>(text);
    EXPECT_EQ(policy.access, AccessLevel::read);
    // Byte equality works because the text already has its keys in alphabetical order and no
    // spaces.
    EXPECT_EQ(encodeJson(policy), text);
    EXPECT_THROW(
        decodeJson<AgentPolicy<JSONValue>>(R"({"access":"READ","agentId":"a1","name":"App"})"),
        JsonReadError);
    EXPECT_THROW(decodeJson<AgentPolicy<JSONValue>>(
                     R"({"access":"read","agentId":"a1","name":"App","rules":{}})"),
                 JsonReadError);
}

}  // namespace
}  // namespace orvell

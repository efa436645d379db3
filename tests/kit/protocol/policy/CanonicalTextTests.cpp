#include "kit/protocol/policy/CanonicalText.hpp"

#include <gtest/gtest.h>

namespace orvell {
namespace {

TEST(CanonicalTextTest, EquivalentCompositionsAreEqual) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"list:1", "list:1", true},
        {"list:1", "List:1", false},
        {"", "", true},
        {"a", "", false},
        // é precomposed and as e with a combining acute accent.
        {"Caf\xC3\xA9", "Cafe\xCC\x81", true},
        {"Caf\xC3\xA9", "Cafe", false},
        // Compatibility forms are different texts: the ligature fi is not "fi".
        {"\xEF\xAC\x81", "fi", false},
        // Ill-formed bytes only ever equal themselves.
        {"\xFF", "\xFE", false},
        {"\xFF", "\xFF", true},
        {"\xC3", "\xEF\xBF\xBD", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(canonicallyEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_TRUE(containsCanonically({"x", "Cafe\xCC\x81"}, "Caf\xC3\xA9"));
    EXPECT_FALSE(containsCanonically({}, ""));
}

}  // namespace
}  // namespace orvell

/*
 * Hands rows of ROWID, target, type, emoji and sender to TapbackFolder::fold and compares the
 * returned map, keyed by message guid, with the reactions still standing for each sender. Types
 * 2000 to 2006 set a reaction and 3000 to 3006 take the same one back. The offset within either
 * range picks the kind, and kindName is checked separately for those offsets.
 */
#include <gtest/gtest.h>

#include "connectors/messages/TapbackFolder.hpp"

namespace orvell::messages {
namespace {

using Folded = std::map<std::string, std::vector<FoldedTapback>>;

TEST(TapbackFolderTest, Folding) {
    const std::string party = "\xF0\x9F\x8E\x89";
    struct Case {
        const char* name;
        std::vector<TapbackRow> rows;
        Folded expected;
    };
    // A message whose last reaction is removed must vanish from the map, not stay with an empty
    // list. In the order case A reacts, B reacts, A withdraws and reacts again, yet A still comes
    // first, so a withdrawn sender keeps its place. Among the guids "p:0/G1" and "p:1/G1" both
    // lead to G1, only the first slash cuts, and "p:G3" without a slash stays whole.
    const Case cases[] = {
        {"added then removed", {{1, "m", 2000, {}, "A"}, {2, "m", 3000, {}, "A"}}, {}},
        {"the latest wins; removing the old kind changes nothing",
         {{1, "m", 2001, {}, "A"}, {2, "m", 2000, {}, "A"}, {3, "m", 3001, {}, "A"}},
         {{"m", {{"A", "LOVE"}}}}},
        {"first-seen order survives a removal",
         {{1, "m", 2000, {}, "A"},
          {2, "m", 2003, {}, "B"},
          {3, "m", 3000, {}, "A"},
          {4, "m", 2004, {}, "A"}},
         {{"m", {{"A", "EMPHASIZE"}, {"B", "LAUGH"}}}}},
        {"rows out of order are applied by ROWID",
         {{5, "m", 3002, {}, "A"}, {1, "m", 2002, {}, "A"}, {3, "m", 2005, {}, "B"}},
         {{"m", {{"B", "QUESTION"}}}}},
        {"emoji reactions",
         {{1, "m", 2006, party, "A"},
          {2, "m", 2006, {}, "B"},
          {3, "m", 2006, "", "C"},
          {4, "n", 2006, party, "A"},
          {5, "n", 3006, "\xF0\x9F\x94\xA5", "A"},
          {6, "m", 3006, party, "A"}},
         {{"n", {{"A", party}}}}},
        {"no kind: 2007, 3007, 2500, 1000",
         {{1, "m", 2007, {}, "A"},
          {2, "m", 2500, {}, "A"},
          {3, "m", 1000, {}, "A"},
          {4, "m", 2001, {}, "B"},
          {5, "m", 3007, {}, "B"}},
         {{"m", {{"B", "LIKE"}}}}},
        {"target guids",
         {{1, "p:0/G1", 2000, {}, "A"},
          {2, "bp:G2", 2001, {}, "A"},
          {3, "p:G3", 2002, {}, "A"},
          {4, "G4", 2003, {}, "A"},
          {5, "p:1/G1", 2004, {}, "B"},
          {6, "p:2/x/G5", 2005, {}, "A"}},
         {{"G1", {{"A", "LOVE"}, {"B", "EMPHASIZE"}}},
          {"G2", {{"A", "LIKE"}}},
          {"p:G3", {{"A", "DISLIKE"}}},
          {"G4", {{"A", "LAUGH"}}},
          {"x/G5", {{"A", "QUESTION"}}}}},
        {"senders are kept apart, removal by another sender does nothing",
         {{1, "m", 2000, {}, "me"}, {2, "m", 3000, {}, "unknown"}, {3, "m", 2000, {}, "unknown"}},
         {{"m", {{"me", "LOVE"}, {"unknown", "LOVE"}}}}},
        {"a removal with nothing standing", {{1, "m", 3000, {}, "A"}}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TapbackFolder::fold(c.rows), c.expected) << c.name;
    }
}

TEST(TapbackFolderTest, KindNames) {
    // Offsets 0 to 5 have fixed names; 6 has none, so without an emoji it yields nothing, just
    // like 7 and -1.
    const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
        {0, "LOVE"},     {1, "LIKE"},       {2, "DISLIKE"},    {3, "LAUGH"},      {4, "EMPHASIZE"},
        {5, "QUESTION"}, {6, std::nullopt}, {7, std::nullopt}, {-1, std::nullopt}};
    for (const auto& [offset, kind] : cases) {
        EXPECT_EQ(TapbackFolder::kindName(offset, std::nullopt), kind) << offset;
    }
    // For offset 6 the emoji itself becomes the kind, while a fixed kind ignores it.
    EXPECT_EQ(TapbackFolder::kindName(6, "x"), "x");
    EXPECT_EQ(TapbackFolder::kindName(0, "x"), "LOVE");
}

}  // namespace
}  // namespace orvell::messages

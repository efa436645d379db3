#include "connectors/messages/FuzzyMatch.hpp"

#include <gtest/gtest.h>

namespace orvell::messages {
namespace {

struct Case {
    const char* query;
    const char* text;
    std::vector<std::string> context;
    std::optional<int> score;
};

void expectScores(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(FuzzyMatch::score(c.query, c.text, c.context), c.score)
            << "query '" << c.query << "' text '" << c.text << "'";
        // A prepared query scores the same.
        EXPECT_EQ(FuzzyMatch::score(FuzzyMatch::Query(c.query), c.text, c.context), c.score)
            << "prepared query '" << c.query << "' text '" << c.text << "'";
    }
}

TEST(FuzzyMatchTest, WordRules) {
    expectScores({
        {"bo", "Book Club", {}, 3},
        {"b", "Book Club", {}, std::nullopt},
        {"b", "B Team", {}, 4},
        {"boko", "Book Club", {}, 1},
        {"bok club", "Book Club", {}, std::nullopt},
        {"book club", "Book Club", {}, 18},
        {"club book", "Book Club", {}, 8},
        {"week", "Weekend Hikers", {}, 3},
        {"kend", "Weekend Hikers", {}, 2},
        {"hikres", "Weekend Hikers", {}, 1},
        {"neighbourhood", "Neighborhood", {}, 1},
        {"nieghbrhod", "Neighborhood", {}, std::nullopt},  // three edits
        {"ook", "Book", {}, 2},
        {"oo", "Book", {}, std::nullopt},  // too short to be found inside
        {"bopk", "Book Club", {}, 1},      // one substitution
        {"bookclub", "Book Club", {}, std::nullopt},
        {"weekemd", "Weekendtrip", {}, 1},  // the start of a longer word within one edit
        {"", "Book Club", {}, std::nullopt},
        {"...", "Book Club", {}, std::nullopt},
        {"book", "", {}, std::nullopt},
    });
}

TEST(FuzzyMatchTest, FoldingAndApostrophes) {
    expectScores({
        {"CAFÉ", "cafe", {}, 4},
        {"cafe", "Café", {}, 4},
        {"ＣＡＦＥ", "café", {}, 4},  // full-width letters
        {"ｶﾌｪ", "カフェ", {}, 4},     // half-width katakana
        {"don’t", "dont", {}, 4},
        {"don't", "Dont", {}, 4},
        {"don‘t", "DON'T", {}, 4},
        {"straße", "STRASSE", {}, 4},
        {"zoë", "Zoe’s party", {}, 3},
        {"naive", "naïve", {}, 4},
        // Canonically equivalent input (decomposed) scores as the composed form.
        {"cafe\xCC\x81", "Caf\xC3\xA9 Rouge", {}, 4},
        {"Cafe\xCC\x81 rouge", "caf\xC3\xA9 rouge", {}, 18},
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB",
         "\xED\x95\x9C \xEA\xB8\x80",
         {},
         4},  // Hangul jamo
    });
}

TEST(FuzzyMatchTest, ContextAndScripts) {
    expectScores({
        {"mom", "Family", {"Mom"}, std::nullopt},
        {"mom family", "Family", {"Mom"}, 8},
        {"mom family", "Family", {"Dad", "Mom and Dad"}, 8},
        {"family", "Family", {"Family"}, 4},
        {"fam mom", "Family", {"Mother"}, std::nullopt},  // "mom" matches nothing
        {"中", "中文课", {}, std::nullopt},
        {"文", "中文课", {}, 2},
        {"中文", "中文课", {}, 3},
        {"课", "中文 课", {}, 4},
        {"👍🏽", "great 👍🏽", {}, std::nullopt},  // emoji are not word characters
        {"jose\xCC\x81", "José", {}, 4},
    });
}

TEST(FuzzyMatchTest, EditDistanceCountsCharactersNotBytesOrCodePoints) {
    expectScores({
        {"ñandu", "ñadnu", {}, 1},  // one exchange of adjacent characters
        {"résumé", "resume", {}, 4},
        {"日本語学校", "日本語学习", {}, 1},
        // Thai SARA I joins its consonant: one character, which matches by prefix only when equal.
        {"\xE0\xB8\x81\xE0\xB8\xB4", "\xE0\xB8\x81\xE0\xB8\xB4\xE0\xB8\x99", {}, std::nullopt},
        {"\xE0\xB8\x81\xE0\xB8\xB4", "\xE0\xB8\x81\xE0\xB8\xB4", {}, 4},
        // Four characters of eight code points, one of them different: within one edit.
        {"\xE0\xB8\x81\xE0\xB8\xB4\xE0\xB8\x82\xE0\xB8\xB4\xE0\xB8\x84\xE0\xB8\xB4\xE0\xB8\x87\xE0"
         "\xB8\xB4",
         "\xE0\xB8\x81\xE0\xB8\xB4\xE0\xB8\x82\xE0\xB8\xB4\xE0\xB8\x84\xE0\xB8\xB4\xE0\xB8\x87\xE0"
         "\xB8\xB5",
         {},
         1},
    });
}

TEST(FuzzyMatchTest, MatchesWithoutQueryOrWithoutWords) {
    EXPECT_TRUE(FuzzyMatch::matches("Book Club", std::nullopt));
    EXPECT_TRUE(FuzzyMatch::matches("Book Club", ""));
    EXPECT_TRUE(FuzzyMatch::matches("Book Club", "?!, …"));
    EXPECT_TRUE(FuzzyMatch::matches("", "—"));
    EXPECT_TRUE(FuzzyMatch::matches("Book Club", "bo"));
    EXPECT_FALSE(FuzzyMatch::matches("Book Club", "chess"));
    EXPECT_FALSE(FuzzyMatch::Query("?!").hasWords());
    EXPECT_TRUE(FuzzyMatch::Query("a").hasWords());
}

TEST(FuzzyMatchTest, IllFormedUtf8IsMatchedAsReplacementCharacters) {
    EXPECT_EQ(FuzzyMatch::score("book", "\xff\xfe book \xc3"), 4);
    EXPECT_EQ(FuzzyMatch::score("\xff", "book"), std::nullopt);
    EXPECT_TRUE(FuzzyMatch::matches("book", "\xff\xfe"));
}

}  // namespace
}  // namespace orvell::messages

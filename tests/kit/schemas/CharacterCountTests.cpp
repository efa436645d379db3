/*
 * Checks counting and cutting text by the characters a reader sees, not by bytes or code points.
 * The count and the prefix must agree on where a character ends, so both are tried on joined
 * emoji, combining accents and line ends.
 */
#include "kit/schemas/CharacterCount.hpp"

#include <gtest/gtest.h>

namespace orvell {
namespace {

TEST(CharacterCountTest, CountsWhatAReaderSees) {
    struct Case {
        const char* text;
        std::size_t count;
    };
    // The bytes are written as escapes so that the precomposed and combining forms stay distinct
    // in the source. The family is three emoji held together by two joiners: 18 bytes and five
    // code points, but one character.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"caf\xC3\xA9", 4},                       // precomposed é
        {"cafe\xCC\x81", 4},                      // e + combining acute
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up + skin tone
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // family
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},                                          // a flag
        {"\r\n", 1},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(characterCount(c.text), c.count) << c.text;
    }
}

TEST(CharacterCountTest, IllFormedBytesDoNotCrash) {
    // The literal is split because a hex escape takes every hex digit that follows, and the "b"
    // would become part of "\xfe". Only a lower bound is checked, so the exact count for broken
    // bytes stays open.
    EXPECT_GE(characterCount("a\xff\xfe"
                             "b"),
              3u);
}

TEST(CharacterCountTest, PrefixesNeverCutACharacter) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    struct Case {
        std::string text;
        std::size_t count;
        std::string prefix;
    };
    // A count beyond the end gives the whole text. For "cafés" with a combining accent, 4
    // characters take 6 bytes, since the accent goes with its letter; "\r\n" also stays together.
    const Case cases[] = {
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"", 5, ""},
        {family + family + "x", 1, family},
        {family + family + "x", 2, family + family},
        {"cafe\xCC\x81s", 4, "cafe\xCC\x81"},
        {"a\r\nb", 2, "a\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(characterPrefix(c.text, c.count), c.prefix) << c.text << " " << c.count;
    }
}

}  // namespace
}  // namespace orvell

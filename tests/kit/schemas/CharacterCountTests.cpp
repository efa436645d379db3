#include "kit/schemas/CharacterCount.hpp"

#include <gtest/gtest.h>

namespace orvell {
namespace {

TEST(CharacterCountTest, CountsWhatAReaderSees) {
    struct Case {
        const char* text;
        std::size_t count;
    };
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
    EXPECT_GE(characterCount("a\xff\xfe"
                             "b"),
              3u);
}

}  // namespace
}  // namespace orvell

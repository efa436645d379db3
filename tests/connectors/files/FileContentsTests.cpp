/*
 * Pins down how raw file bytes become text and how a snippet is cut from text. Literals feed the
 * two static functions directly, so no file on disk is involved. A decoded result also says
 * whether the bytes were UTF-8, and bytes that don't pass as text give no result.
 */
#include "connectors/files/FileContents.hpp"

#include <gtest/gtest.h>

namespace orvell::files {
namespace {

using FileContents::DecodedText;

TEST(FileContentsTest, DecodesTextInCommonEncodings) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, at which a plain literal would end. FF FE 00 00 also
    // begins with the UTF-16 mark FF FE, so the four-byte mark has to win for the text to be "h".
    const std::vector<std::pair<std::string, std::optional<DecodedText>>> cases{
        {"", DecodedText{"", true}},
        {"plain \u00E9t\u00E9", DecodedText{"plain \u00E9t\u00E9", true}},
        {"\xEF\xBB\xBFmarked", DecodedText{"marked", true}},
        {"\xFF\xFEh\0i\0"s, DecodedText{"hi", false}},
        {"\xFE\xFF\0h\0i"s, DecodedText{"hi", false}},
        {"\xFF\xFE\0\0h\0\0\0"s, DecodedText{"h", false}},
        {"nul \0 inside"s, std::nullopt},
        {"Le caf\xE9 est tr\xE8s bon, et le th\xE9 aussi. Nous avons bu du caf\xE9 au march\xE9.",
         DecodedText{"Le caf\u00E9 est tr\u00E8s bon, et le th\u00E9 aussi. Nous avons bu du "
                     "caf\u00E9 au march\u00E9.",
                     false}},
    };
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(bytes);
        const auto decoded = FileContents::decodeText(bytes);
        ASSERT_EQ(decoded.has_value(), expected.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->text, expected->text);
            EXPECT_EQ(decoded->isUTF8, expected->isUTF8);
        }
    }
}

TEST(FileContentsTest, SnippetsCutAroundTheFirstMatch) {
    const std::string early = "0123456789needle and the rest";
    EXPECT_EQ(FileContents::snippet(early, "NEEDLE"), early);

    const std::string longText = std::string(1000, 'a') + "needle" + std::string(1000, 'b');
    const auto cut = FileContents::snippet(longText, "needle");
    ASSERT_TRUE(cut);
    // 50 characters before the match, 6 in it and 144 after it make 200; an ellipsis marks each
    // cut end.
    EXPECT_EQ(*cut, "\u2026" + std::string(50, 'a') + "needle" + std::string(144, 'b') + "\u2026");

    // The run of CR LF pairs and the U+2028 each become one space, so the query matches across
    // line breaks.
    EXPECT_EQ(FileContents::snippet("first line\r\n\r\nsecond\u2028line", "line second"),
              "first line second line");
    EXPECT_EQ(FileContents::snippet("Mon R\u00C9SUM\u00C9 final", "resume"),
              "Mon R\u00C9SUM\u00C9 final");
    EXPECT_EQ(FileContents::snippet("nothing here", "needle"), std::nullopt);
    // Characters as a reader sees them: a letter with its accent counts once.
    const std::string accents = std::string(60, 'x') + "e\u0301" + std::string(60, 'x') + "hit";
    const auto accented = FileContents::snippet(accents, "hit");
    ASSERT_TRUE(accented);
    EXPECT_EQ(*accented, "\u2026" + std::string(50, 'x') + "hit");
}

}  // namespace
}  // namespace orvell::files

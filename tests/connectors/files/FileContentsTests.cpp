#include "connectors/files/FileContents.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/json/JsonText.hpp"

namespace orvell::files {
namespace {

using FileContents::DecodedText;

TEST(FileContentsTest, DecodesTextInCommonEncodings) {
    using namespace std::string_literals;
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
    EXPECT_EQ(*cut, "\u2026" + std::string(50, 'a') + "needle" + std::string(144, 'b') + "\u2026");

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

TEST(FileContentsTest, SlicesLongTextIntoPages) {
    const std::string text = std::string(449999, 'a') + "z";  // 450000 characters
    struct Case {
        std::int64_t offset;
        std::size_t length;
        bool truncated;
        std::optional<std::int64_t> nextOffset;
    };
    const std::vector<Case> cases{
        {0, 200000, true, 200000},  {200000, 200000, true, 400000}, {250000, 200000, false, {}},
        {400000, 50000, false, {}}, {449999, 1, false, {}},         {450000, 0, false, {}},
        {500000, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const FileContents::Slice cut = FileContents::slice(text, c.offset);
        EXPECT_EQ(cut.text.size(), c.length);
        EXPECT_EQ(cut.truncated, c.truncated);
        EXPECT_EQ(cut.nextOffset, c.nextOffset);
    }
    EXPECT_EQ(FileContents::slice(text, 400000).text.back(), 'z');
    // Characters as a reader sees them: CR LF and a letter with its accent count once each.
    std::string lines;
    for (int i = 0; i < 100000; ++i) {
        lines += "e\u0301\r\n";
    }
    lines += "end";
    const FileContents::Slice first = FileContents::slice(lines, 0);
    EXPECT_EQ(first.text, lines.substr(0, lines.size() - 3));
    EXPECT_TRUE(first.truncated);
    EXPECT_EQ(FileContents::slice(lines, 200000).text, "end");
}

TEST(FileContentsTest, ReadsARunOfPDFPages) {
    const auto numbered = [](std::int64_t page) { return "text " + std::to_string(page); };
    const auto header = [](std::int64_t page) {
        return "\n\n--- Page " + std::to_string(page) + " ---\n\n";
    };
    struct Case {
        std::int64_t pageCount;
        std::int64_t startPage;
        std::int64_t firstRead;
        std::int64_t lastRead;  // below firstRead: nothing read
        std::optional<std::int64_t> nextPage;
    };
    const std::vector<Case> cases{
        {120, 1, 1, 50, 51},   {120, 0, 1, 50, 51},    {120, 101, 101, 120, {}},
        {120, 121, 0, -1, {}}, {120, 71, 71, 120, {}}, {1, 1, 1, 1, {}},
        {1, 2, 0, -1, {}},     {0, 1, 0, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pageCount << " from " << c.startPage);
        std::vector<std::int64_t> asked;
        const FileContents::PDFText read =
            FileContents::pdfText(c.pageCount, c.startPage, [&](std::int64_t page) {
                asked.push_back(page);
                return numbered(page);
            });
        std::string expected;
        for (std::int64_t p = c.firstRead; p <= c.lastRead; ++p) {
            expected += header(p) + numbered(p);
        }
        EXPECT_EQ(read.text, expected);
        EXPECT_EQ(read.pageCount, c.pageCount);
        EXPECT_EQ(read.nextPage, c.nextPage);
        EXPECT_EQ(asked.size(), static_cast<std::size_t>(
                                    std::max<std::int64_t>(0, c.lastRead - c.firstRead + 1)));
    }

    // A page that would take the text past the cap is left for the next read; a first page alone
    // longer than the cap is cut, headers included in the count.
    const std::string big(150000, 'b');
    const FileContents::PDFText two =
        FileContents::pdfText(3, 1, [&](std::int64_t) { return big; });
    EXPECT_EQ(two.text, header(1) + big);
    EXPECT_EQ(two.nextPage, 2);
    const FileContents::PDFText huge =
        FileContents::pdfText(2, 1, [](std::int64_t) { return std::string(300000, 'h'); });
    EXPECT_EQ(huge.text, header(1) + std::string(200000 - header(1).size(), 'h'));
    EXPECT_EQ(huge.nextPage, 2);
    // Page text that is not UTF-8 (a lone surrogate encoded as bytes) is repaired.
    const FileContents::PDFText repaired = FileContents::pdfText(1, 1, [](std::int64_t) {
        return std::string(
            "a\xED\xA0\x80"
            "b");
    });
    EXPECT_TRUE(isValidUtf8(repaired.text));
}

}  // namespace
}  // namespace orvell::files

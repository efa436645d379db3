/*
 * Checks the text that two readers take out of document bytes held in memory, and the inputs they
 * must turn down with nullopt. RTFReader gets RTF source as it stands, while DocumentText gets
 * complete files, mostly zips built by the fixtures. The table tests loop over rows that share no
 * state, so a row can be added or moved freely. Results are compared exactly, so each newline or
 * space a reader adds is part of what is tested.
 */
#include "connectors/files/extract/DocumentText.hpp"

#include <gtest/gtest.h>

#include "connectors/files/extract/RTFReader.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "tests/connectors/files/DocumentFixtures.hpp"

namespace orvell::files {
namespace {

using testing::docxOf;
using testing::odtContentXML;
using testing::odtOf;
using testing::zipOf;

// One row of a table. The name goes into the failure message through SCOPED_TRACE, since rows in a
// loop share one source line.
struct TextCase {
    std::string name;
    // Either the complete input or, in the Word and OpenDocument tables, just the body markup that
    // docxOf or odtOf wraps before reading.
    std::string input;
    // nullopt means the input is refused, which is a different result from a document that reads
    // as empty text.
    std::optional<std::string> expected;
};

TEST(RTFReaderTest, ReadsTheTextOfRTF) {
    const std::vector<TextCase> cases{
        {"paragraphs", "{\\rtf1\\ansi Hello\\par World}", "Hello\nWorld"},
        {"line breaks in the source are not text", "{\\rtf1 one\r\ntwo\\line three}",
         "onetwo\nthree"},
        {"tables skipped",
         "{\\rtf1{\\fonttbl{\\f0\\fswiss Helvetica;}}{\\colortbl;\\red0\\green0\\blue0;}"
         "{\\stylesheet{\\s0 Normal;}}{\\info{\\title Secret title}}{\\*\\generator Writer;}"
         "\\f0 Hi}",
         "Hi"},
        {"pictures and unknown ignorable destinations skipped",
         "{\\rtf1 a{\\pict\\pngblip 89504e47}{\\*\\shppict{\\pict 00}}{\\*\\unknownthing x}b}",
         "ab"},
        {"fields keep their result", "{\\rtf1{\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt link}}}",
         "link"},
        {"unicode with its fallback skipped", "{\\rtf1 caf\\u233?s \\uc2 x\\u8364\\'80\\'80y}",
         "caf\u00E9s x\u20ACy"},
        {"negative unicode and surrogate pairs", "{\\rtf1 \\u-10179?\\u-8704?!}", "\U0001F600!"},
        {"a lone surrogate becomes a replacement", "{\\rtf1 \\u-10179? x}", "\uFFFD x"},
        {"bytes through the ANSI code page", "{\\rtf1\\ansi\\ansicpg1252 caf\\'e9 \\'93q\\'94}",
         "caf\u00E9 \u201Cq\u201D"},
        {"another code page", "{\\rtf1\\ansi\\ansicpg1251 \\'e0\\'e1}", "\u0430\u0431"},
        {"the Mac character set", "{\\rtf1\\mac caf\\'8e}", "caf\u00E9"},
        {"binary data skipped",
         "{\\rtf1 a\\bin3 {}\x01"
         "b}",
         "ab"},
        {"binary data past the end", "{\\rtf1 a\\bin999 xyz", "a"},
        {"symbols", "{\\rtf1 a\\tab b\\emdash c\\~d\\{\\}\\\\\\bullet\\lquote q\\rquote}",
         "a\tb\u2014c\u00A0d{}\\\u2022\u2018q\u2019"},
        {"text after the document's group is not read", "{\\rtf1 in} out", "in"},
        {"unclosed groups end with the input", "{\\rtf1 {\\b bold", "bold"},
        {"not RTF", "Hello", std::nullopt},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RTFReader::text(c.input), c.expected);
    }
}

// The document's own group counts towards the depth. With maximumDepth - 1 groups inside it the
// total is exactly the limit and the text reads; one more group refuses the whole document instead
// of returning part of it.
TEST(RTFReaderTest, RefusesNestingDeeperThanItsLimit) {
    const auto nested = [](std::size_t depth) {
        return "{\\rtf1 " + std::string(depth, '{') + "x" + std::string(depth, '}') + "}";
    };
    EXPECT_EQ(RTFReader::text(nested(RTFReader::maximumDepth - 1)), "x");
    EXPECT_EQ(RTFReader::text(nested(RTFReader::maximumDepth)), std::nullopt);
    EXPECT_EQ(RTFReader::text(nested(100000)), std::nullopt);
}

TEST(RTFReaderTest, GivesValidUTF8ForAnyBytes) {
    // In order: raw bytes that are not UTF-8, a double-byte code page whose last lead byte has no
    // partner, an unknown code page, and numbers or escapes that are out of range, not hexadecimal
    // or cut off by the end of input.
    const std::vector<std::string> inputs{
        "{\\rtf1 \xFF\xFE raw high bytes}",
        "{\\rtf1\\ansicpg932 \\'82\\'a0\\'82}",
        "{\\rtf1\\ansicpg99999 \\'e9}",
        "{\\rtf1 \\u1114111? \\u99999999999999? \\'zz \\",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        const std::optional<std::string> text = RTFReader::text(input);
        // ASSERT rather than EXPECT, because the next line dereferences the result. A refusal here
        // ends the test, so later inputs are not tried.
        ASSERT_TRUE(text);
        EXPECT_TRUE(isValidUtf8(*text));
    }
}

TEST(DocumentTextTest, ReadsWordDocuments) {
    // Every paragraph ends with a newline, even an empty one. The first row therefore ends in
    // three: one from w:cr, one from its paragraph and one from the empty w:p. A w:tab is text
    // only inside a run; under w:tabs it defines a tab stop.
    const std::vector<TextCase> cases{
        {"runs, tabs and breaks",
         "<w:p><w:r><w:t>Hello</w:t><w:tab/><w:t xml:space=\"preserve\"> World</w:t></w:r></w:p>"
         "<w:p><w:r><w:t>Two</w:t><w:br/><w:t>lines</w:t><w:cr/></w:r></w:p><w:p/>",
         "Hello\t World\nTwo\nlines\n\n\n"},
        {"deleted text, field codes and tab stops left out",
         "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
         "<w:r><w:instrText>HYPERLINK x</w:instrText></w:r>"
         "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"
         "<w:ins><w:r><w:t>kept</w:t></w:r></w:ins></w:p>",
         "kept\n"},
        {"entities", "<w:p><w:r><w:t>a &amp; b &#233;</w:t></w:r></w:p>", "a & b \u00E9\n"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DocumentText::text(docxOf(c.input)), c.expected);
    }
}

TEST(DocumentTextTest, ReadsOpenDocumentText) {
    // text:s stands for as many spaces as text:c says, or one without it, while literal white
    // space collapses to a single space. The paragraph inside an annotation must add neither its
    // words nor a newline, so that row ends with just one.
    const std::vector<TextCase> cases{
        {"headings, spaces, tabs and line breaks",
         "<text:h text:outline-level=\"1\">Title</text:h>"
         "<text:p>a<text:s text:c=\"3\"/>b<text:tab/>c<text:line-break/>d<text:s/>e</text:p>",
         "Title\na   b\tc\nd e\n"},
        {"white space runs together", "<text:p>x   \n  <text:span>y</text:span></text:p><text:p/>",
         "x y\n\n"},
        {"annotations left out",
         "<text:p>body<office:annotation><text:p>remark</text:p></office:annotation></text:p>",
         "body\n"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DocumentText::text(odtOf(c.input)), c.expected);
    }
}

TEST(DocumentTextTest, ReadsOnlyTheKindsItKnowsByTheirBytes) {
    // These inputs are whole files. The spreadsheet differs from a readable ODT only in its
    // mimetype entry, and the broken zip starts with a correct signature, so neither a familiar
    // content.xml nor the first bytes are enough. Malformed XML gives nullopt, not the text read
    // so far.
    const std::vector<TextCase> cases{
        {"a spreadsheet",
         odtOf("<text:p>x</text:p>", "application/vnd.oasis.opendocument.spreadsheet"),
         std::nullopt},
        {"an ODT without its mimetype",
         zipOf({{"content.xml", odtContentXML("<text:p>x</text:p>")}}), std::nullopt},
        {"another zip", zipOf({{"readme.txt", "hello"}}), std::nullopt},
        {"a Word 97 document", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 text", 13),
         std::nullopt},
        {"plain text", "Hello", std::nullopt},
        {"a broken zip", "PK\x03\x04garbage", std::nullopt},
        {"malformed XML", zipOf({{"word/document.xml", "<w:document><w:p>"}}), std::nullopt},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DocumentText::text(c.input), c.expected);
    }
}

TEST(DocumentTextTest, RefusesHostileDocuments) {
    const std::string part = testing::docxPart("<w:p><w:r><w:t>x</w:t></w:r></w:p>");
    // Entity a is 10 bytes and each of the eight after it repeats the one before ten times, so
    // expanding i would give 10^9 bytes from a very short part.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE w:document ["
        "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
        "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f "
        "\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h "
        "\"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
        "<!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>&i;</w:t></w:r></w:p></w:body></w:document>";
    // The whole document is refused, rather than read with the entity left empty.
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>";
    // A part that inflates past the cap from a small compressed entry.
    const std::string bomb =
        zipOf({{"word/document.xml", std::string(DocumentText::maximumEntryBytes + 1, ' ')}});
    // Deflate shrinks data by about 1000 to 1 at best, so raising maximumEntryBytes to around 1
    // GiB would break this expectation.
    EXPECT_LT(bomb.size(), 1u << 20);
    std::vector<std::pair<std::string, std::string>> crowd{{"word/document.xml", part}};
    // Starts at 1 because word/document.xml is already in the list, which makes exactly
    // maximumZipEntries entries. storedZipOf writes the count in two bytes, so the limit plus one
    // must stay below 65536 for this test to hold.
    for (std::size_t i = 1; i < DocumentText::maximumZipEntries; ++i) {
        crowd.emplace_back("e" + std::to_string(i), "");
    }
    // At the limit the document reads; one entry more and it does not.
    EXPECT_EQ(DocumentText::text(testing::storedZipOf(crowd)), "x\n");
    crowd.emplace_back("one more", "");
    const std::vector<TextCase> cases{
        {"billion laughs", zipOf({{"word/document.xml", laughs}}), std::nullopt},
        {"an external entity", zipOf({{"word/document.xml", external}}), std::nullopt},
        {"a zip bomb", bomb, std::nullopt},
        {"too many entries", testing::storedZipOf(crowd), std::nullopt},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DocumentText::text(c.input), c.expected);
    }
}

}  // namespace
}  // namespace orvell::files

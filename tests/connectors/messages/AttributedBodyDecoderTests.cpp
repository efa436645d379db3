/*
 * Checks how a message's text is chosen from its archived body and its text column. The unarchiver
 * is asked first; if it gives nothing or throws, the scanner looks through the raw bytes for the
 * first string, and the column comes last. The result is stripped of attachment placeholders and
 * outer white space, and nothing is answered when no text remains. The scanner is tested by itself
 * on hand-made bytes, and the choice between the sources with a stub unarchiver.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "connectors/messages/AttributedBodyDecoder.hpp"
#include "connectors/messages/TypedStreamScanner.hpp"
#include "connectors/messages/standin/StandInAttributedBody.hpp"

namespace orvell::messages {
namespace {

Bytes bytesOf(std::string_view text) {
    return toBytes(text);
}

// A std::string and not a literal, so that the table can join pieces to it with +.
const std::string className = "NSString";

TEST(TypedStreamScannerTest, ByteTables) {
    const std::string hello = "hello";
    const std::string long300(300, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> expected;
    };
    // After the class name a + must come within the next 16 bytes, then the length: a byte from 01
    // to 7F is the length itself, 81 is followed by two bytes and 82 by four, lowest byte first.
    // So 2C 01 is 0x012C = 300. Lengths count bytes, not letters. The first + found decides; a bad
    // length there ends the scan even when a good string follows. Zero bytes are added as
    // std::string(n, '\0') because a literal joined to a string stops at its first zero.
    const Case cases[] = {
        {"three bytes then +", "xx" + className + "\x01\x02\x03+\x05" + hello + "rest", hello},
        {"+ right after", className + "+\x05" + hello, hello},
        {"81 length", className + "+\x81\x2C\x01" + long300, long300},
        {"82 length", className + "+\x82\x2C\x01" + std::string(2, '\0') + long300, long300},
        {"+ at 15 bytes", className + std::string(15, '\x01') + "+\x01z", "z"},
        {"+ at 16 bytes", className + std::string(16, '\x01') + "+\x01z", std::nullopt},
        {"no class name", "NSStrin+\x05" + hello, std::nullopt},
        {"no +", className + "\x01\x02", std::nullopt},
        {"nothing after +", className + "+", std::nullopt},
        {"marker 00", className + "+" + std::string(1, '\0') + hello, std::nullopt},
        {"marker 80", className + "+\x80" + hello, std::nullopt},
        {"marker 83", className + "+\x83" + hello, std::nullopt},
        {"marker FF", className + "+\xFF" + hello, std::nullopt},
        {"81 cut short", className + "+\x81\x05", std::nullopt},
        {"82 cut short", className + "+\x82\x05\x00\x00", std::nullopt},
        {"81 length 0", className + "+\x81" + std::string(2, '\0') + hello, std::nullopt},
        {"past the end", className + "+\x06" + hello, std::nullopt},
        {"past the end, later + ignored", className + "+\x7F" + hello + className + "+\x01z",
         std::nullopt},
        {"82 huge length", className + "+\x82\xFF\xFF\xFF\xFF" + hello, std::nullopt},
        {"ill-formed UTF-8", className + "+\x02\xC3\x28", std::nullopt},
        {"UTF-8", className + "+\x05\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TypedStreamScanner::firstString(asBytes(c.bytes)), c.expected) << c.name;
    }
}

TEST(TypedStreamScannerTest, StandInBodies) {
    using Damage = StandInAttributedBody::Damage;
    // The sizes lie around the changes of length form: 127 is the largest that fits in one byte,
    // 128 needs the two-byte form, and 70000 is past 65'535 and needs the four-byte one.
    for (const std::string& text : {std::string("hi"), std::string(127, 'a'), std::string(128, 'b'),
                                    std::string(70000, 'c'), std::string("\xF0\x9F\x91\x8B")}) {
        EXPECT_EQ(TypedStreamScanner::firstString(StandInAttributedBody::body(text)), text)
            << text.size();
    }
    for (Damage damage :
         {Damage::noStringClass, Damage::plusTooFar, Damage::zeroLength, Damage::lengthPastEnd,
          Damage::badMarker, Damage::truncatedMarker, Damage::illFormedUtf8}) {
        // Damage gives no string at all, never a shortened or repaired one, so the decoder can go
        // on to the text column.
        EXPECT_EQ(TypedStreamScanner::firstString(StandInAttributedBody::damaged("hello", damage)),
                  std::nullopt)
            << static_cast<int>(damage);
    }
}

// An unarchiver that answers a fixed string, throws, or gives nothing.
class StubUnarchiver final : public TypedStreamUnarchiving {
public:
    enum class Mode { nothing, answer, raise };
    StubUnarchiver(Mode mode, std::string answer = {}) : mode_(mode), answer_(std::move(answer)) {}
    std::optional<std::string> rootString(ByteView) const override {
        // Counted before the mode is looked at, so a call that throws is counted as well.
        ++calls;
        if (mode_ == Mode::raise) {
            throw std::runtime_error("malformed archive");
        }
        if (mode_ == Mode::answer) {
            return answer_;
        }
        return std::nullopt;
    }
    // Mutable because rootString is const in the interface it overrides.
    mutable int calls = 0;

private:
    Mode mode_;
    std::string answer_;
};

TEST(AttributedBodyDecoderTest, ChoosingTheText) {
    using Mode = StubUnarchiver::Mode;
    // U+FFFC, the object replacement character, which holds an attachment's place in the text.
    const std::string ffc = "\xEF\xBF\xBC";
    // The white space around the text shows that a scanned string is trimmed just like an
    // unarchived one.
    const Bytes scanned = StandInAttributedBody::body("  from the scan\n");
    const Bytes attachmentOnly = StandInAttributedBody::body(ffc);
    struct Case {
        const char* name;
        Mode mode;
        std::string unarchived;
        std::optional<Bytes> body;
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    // The subtle case is an unarchiver that answers only a placeholder and white space. That
    // counts as a successful reading with no text, so the scan is skipped and the column is used,
    // although the body would have scanned as "from the scan". A scan that yields only a
    // placeholder falls through to the column too. Text that ends up empty is answered as nullopt,
    // not as an empty string.
    const Case cases[] = {
        {"unarchiver wins", Mode::answer, " archived ", scanned, "column", "archived"},
        {"scan when the unarchiver gives nothing", Mode::nothing, "", scanned, "column",
         "from the scan"},
        {"scan when the unarchiver throws", Mode::raise, "", scanned, "column", "from the scan"},
        {"an empty unarchived text skips the scan", Mode::answer, ffc + " \t", scanned, "column",
         "column"},
        {"attachment only, no text", Mode::nothing, "", attachmentOnly, std::nullopt, std::nullopt},
        {"attachment only, text", Mode::nothing, "", attachmentOnly, " hi ", "hi"},
        {"empty body is no body", Mode::answer, "never", Bytes{}, "column", "column"},
        {"no body", Mode::answer, "never", std::nullopt, "\n column\xE2\x80\xA8", "column"},
        {"unreadable body", Mode::nothing, "", bytesOf("garbage"), "column", "column"},
        {"text of placeholders only", Mode::nothing, "", std::nullopt, ffc + ffc, std::nullopt},
        {"neither", Mode::nothing, "", std::nullopt, std::nullopt, std::nullopt},
        {"placeholder inside", Mode::answer, "a" + ffc + "b", scanned, std::nullopt, "ab"},
        {"inner spaces stay, outer unicode spaces go", Mode::answer,
         "\xE3\x80\x80\xC2\xA0 a  b \xE2\x80\x83\xC2\x85", scanned, std::nullopt, "a  b"},
    };
    for (const Case& c : cases) {
        const StubUnarchiver unarchiver(c.mode, c.unarchived);
        EXPECT_EQ(AttributedBodyDecoder::messageText(c.body, c.text, unarchiver), c.expected)
            << c.name;
        // A missing body and an empty one are treated alike: there is nothing to unarchive, so the
        // unarchiver must not be called.
        if (!c.body || c.body->empty()) {
            EXPECT_EQ(unarchiver.calls, 0) << c.name;
        }
    }
}

TEST(AttributedBodyDecoderTest, WithoutAnUnarchiverTheScanReadsBodies) {
    // The built-in unarchiver gives nothing here even for a well-formed body, so the text expected
    // below can come only from the scan.
    EXPECT_EQ(OVTypedStreamUnarchiver::stringFromTypedStream(StandInAttributedBody::body("x")),
              std::nullopt);
    EXPECT_EQ(AttributedBodyDecoder::messageText(StandInAttributedBody::body("Hello there"),
                                                 std::nullopt),
              "Hello there");
}

}  // namespace
}  // namespace orvell::messages

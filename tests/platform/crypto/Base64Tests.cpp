/*
 * Checks Base64 encoding and decoding in the standard and URL-safe alphabets, from fixed tables
 * first and then from random bytes. The tables fix the exact text and the line between accepted
 * and refused input, and the random round trips cover the lengths between. A refusal is an empty
 * optional, never an exception, and the separate size count has to give the same answer as a real
 * decode.
 */
#include "platform/crypto/Base64.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/SecureRandom.hpp"

namespace orvell {
namespace {

// RFC 4648, section 10, plus bytes that need "+" and "/".
TEST(Base64Test, EncodesTheRfcVectorsInBothAlphabets) {
    struct Case {
        Bytes input;
        const char* standard;
        const char* urlSafe;
    };
    // The last two rows reach the symbols the text rows miss: fb ff bf splits into the six-bit
    // values 62, 63, 62, 63, which are "+/+/" in one alphabet and "-_-_" in the other.
    const Case cases[] = {
        {toBytes(""), "", ""},
        {toBytes("f"), "Zg==", "Zg"},
        {toBytes("fo"), "Zm8=", "Zm8"},
        {toBytes("foo"), "Zm9v", "Zm9v"},
        {toBytes("foob"), "Zm9vYg==", "Zm9vYg"},
        {toBytes("fooba"), "Zm9vYmE=", "Zm9vYmE"},
        {toBytes("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
        {Bytes{0xfb, 0xff, 0xbf}, "+/+/", "-_-_"},
        {Bytes{0x00, 0xef}, "AO8=", "AO8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.input), c.standard);
        EXPECT_EQ(base64UrlEncode(c.input), c.urlSafe);
        EXPECT_EQ(base64Decode(c.standard), c.input) << c.standard;
        EXPECT_EQ(base64UrlDecode(c.urlSafe), c.input) << c.urlSafe;
    }
}

TEST(Base64Test, DecodingRefusesWhatIsNotBase64) {
    struct Case {
        const char* text;
        bool standard;         // decodes strictly
        bool ignoringUnknown;  // decodes when characters outside the alphabet are skipped
        bool urlSafe;          // decodes in the URL-safe alphabet
    };
    // The URL-safe decoder takes fill or its absence, but an incomplete fill is refused. Left-over
    // low bits need not be zero: "/" is 63, yet "Zm9v+/==" decodes.
    const Case cases[] = {
        {"Zm9vYg==", true, true, true},     {"Zm9vYg", false, false, true},
        {"Zm9vYg=", false, false, false},                                    // incomplete fill
        {"Zm9vY===", false, false, false},                                   // three fills
        {"Zm9v====", false, false, false},  {"Zm9vY", false, false, false},  // one symbol left over
        {"Zm=9vYg=", false, false, false},                                   // fill in the middle
        {"Zm9v\nYg==", false, true, false}, {" Zm9v Yg== ", false, true, false},
        {"Zm9v-_==", false, false, true},   {"Zm9v+/==", true, true, false},
        {"Zm9v\xff", false, true, false},   {"====", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Decode(c.text).has_value(), c.standard) << c.text;
        // Skipping applies before the fill is judged, and "=" itself is not skipped. "Zm9v-_=="
        // loses two symbols and becomes "Zm9v==", which is refused.
        EXPECT_EQ(base64Decode(c.text, {.ignoreUnknownCharacters = true}).has_value(),
                  c.ignoringUnknown)
            << c.text;
        EXPECT_EQ(base64UrlDecode(c.text).has_value(), c.urlSafe) << c.text;
        // The size counted beforehand agrees with the decoding, refusals included.
        for (const Base64Decoding options : {Base64Decoding{}, Base64Decoding{true}}) {
            const std::optional<Bytes> decoded = base64Decode(c.text, options);
            EXPECT_EQ(base64DecodedSize(c.text, options),
                      decoded ? std::optional(decoded->size()) : std::nullopt)
                << c.text;
        }
    }
    // The skipped line break must not end the decoding: the four symbols after it still have to
    // yield "bar".
    EXPECT_EQ(base64Decode("Zm9v\r\nYmFy", {.ignoreUnknownCharacters = true}), toBytes("foobar"));
}

TEST(Base64Test, RoundTripsRandomBytesOfEveryLengthModulo) {
    // Lengths 0 to 69 meet each remainder modulo 3 many times, so no fill, one "=" and two "=" all
    // occur.
    for (std::size_t length = 0; length < 70; ++length) {
        const Bytes bytes = randomBytes(length);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
        EXPECT_EQ(base64DecodedSize(base64Encode(bytes)), length);
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
        const std::string url = base64UrlEncode(bytes);
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
    }
}

}  // namespace
}  // namespace orvell

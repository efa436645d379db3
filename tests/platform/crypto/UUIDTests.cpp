/*
 * Checks that random UUIDs have the right form, read back to the same value and do not repeat,
 * that parsing is strict, and that the random byte source returns the length asked for.
 */
#include "platform/crypto/UUID.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/crypto/SecureRandom.hpp"

namespace orvell {
namespace {

TEST(UUIDTest, RandomUUIDsAreVersionFourInTheCanonicalForm) {
    // The fixed 4 is the version digit. The digit after the third hyphen carries the variant bits
    // 10 on top, which leaves 8, 9, a or b.
    const std::regex lower("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex upper("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const UUID uuid = UUID::random();
        const std::string text = uuid.lowercaseString();
        EXPECT_EQ(text.size(), 36u);
        EXPECT_TRUE(std::regex_match(text, lower)) << text;
        EXPECT_TRUE(std::regex_match(uuid.uppercaseString(), upper)) << uuid.uppercaseString();
        EXPECT_EQ(UUID::parse(text), uuid);
        EXPECT_EQ(UUID::parse(uuid.uppercaseString()), uuid);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(UUIDTest, ParsesOnlyTheCanonicalForm) {
    // The version digit here is 6, so parse checks the form and does not insist on version 4.
    EXPECT_EQ(UUID::parse("00112233-4455-6677-8899-aabbccddeeff")->uppercaseString(),
              "00112233-4455-6677-8899-AABBCCDDEEFF");
    // The misplaced hyphen and the final "g" keep the length at 36, so a length check alone would
    // let them through.
    for (const char* text :
         {"", "00112233445566778899aabbccddeeff", "00112233-4455-6677-8899-aabbccddeef",
          "0011223-34455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeefg",
          "{00112233-4455-6677-8899-aabbccddeeff}"}) {
        EXPECT_EQ(UUID::parse(text), std::nullopt) << text;
    }
}

TEST(SecureRandomTest, FillsWhatItIsAsked) {
    EXPECT_TRUE(randomBytes(0).empty());
    const Bytes a = randomBytes(32);
    const Bytes b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal draws of 256 random bits are too unlikely to make this test unreliable.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvell

/*
 * Checks SHA-256 and the two constructions built on it, HMAC and HKDF, against known answers, and
 * then the hex and comparison helpers that these tests and their callers use. Inputs are built
 * from repeated or counting bytes, and results are compared as lowercase hex so that a failure
 * prints readable text. Beyond the vectors, the tests fix the edges: empty keys and salts, the
 * longest output HKDF can give, and malformed hex.
 */
#include "platform/crypto/Sha256.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace orvell {
namespace {

// For literals known to be valid: value() throws on malformed text, so a typing error fails loudly
// instead of giving empty bytes.
Bytes hex(std::string_view text) {
    return fromHex(text).value();
}

Bytes filled(std::size_t count, std::uint8_t byte) {
    return Bytes(count, byte);
}

// Both ends are included, so counting(0x00, 0x0c) gives 13 bytes.
Bytes counting(std::uint8_t first, std::uint8_t last) {
    Bytes bytes;
    // The counter is an int because a last value of 0xff, used below, would make an eight-bit
    // counter wrap to 0 and loop forever.
    for (int b = first; b <= last; ++b) {
        bytes.push_back(static_cast<std::uint8_t>(b));
    }
    return bytes;
}

TEST(Sha256Test, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The third input has 56 bytes. Padding adds at least 9, a marker byte and an eight-byte
    // length, which no longer fits the 64-byte block, so a second block is needed.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hexLowercase(sha256(asBytes(c.input))), c.digest) << c.input;
    }
}

// RFC 4231, section 4 (test case 5 is truncated to 128 bits there).
TEST(HmacSha256Test, Rfc4231Vectors) {
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        const char* mac;
    };
    // Keys of 131 bytes exceed the 64-byte block and take the path that hashes the key first; the
    // shorter ones are padded with zeros instead.
    const Case cases[] = {
        {"1", filled(20, 0x0b), toBytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", filled(20, 0xaa), filled(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", counting(0x01, 0x19), filled(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", filled(20, 0x0c), toBytes("Test With Truncation"),
         "a3b6167473100ee06e0c796c2955552b"},
        {"6", filled(131, 0xaa), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", filled(131, 0xaa),
         toBytes("This is a test using a larger than block-size key and a larger than "
                 "block-size data. The key needs to be hashed before being used by the HMAC "
                 "algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        const std::string mac = hexLowercase(hmacSha256(c.key, c.data));
        // Compares as many digits as the expected text has: 32 for case 5, all 64 for the others.
        EXPECT_EQ(mac.substr(0, std::string_view(c.mac).size()), c.mac) << "test case " << c.name;
    }
    // An empty key is a valid key.
    EXPECT_EQ(hexLowercase(hmacSha256({}, {})),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// RFC 5869, appendix A (the three SHA-256 cases).
TEST(HkdfSha256Test, Rfc5869Vectors) {
    struct Case {
        const char* name;
        Bytes ikm;
        Bytes salt;
        Bytes info;
        std::size_t length;
        const char* okm;
    };
    // The lengths are not multiples of the 32-byte hash, so the last block is cut: 42 is 32 + 10,
    // and 82 is 32 + 32 + 18.
    const Case cases[] = {
        {"A.1", filled(22, 0x0b), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2", counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
         "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3",
         filled(22, 0x0b),
         {},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hexLowercase(hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm) << c.name;
    }
    // An empty salt is the RFC's salt of 32 zero bytes.
    const Bytes ikm = filled(22, 0x0b);
    // Both calls agree because the salt is the HMAC key of the extract step, and HMAC pads a short
    // key with zeros up to its block.
    EXPECT_EQ(hkdfSha256(ikm, {}, asBytes("label"), 32),
              hkdfSha256(ikm, filled(32, 0), asBytes("label"), 32));
    // The block counter is one byte starting at 1, so the output ends at 255 * 32 = 8160 bytes.
    // One more byte would need block 256, and the call throws.
    EXPECT_EQ(hkdfSha256(ikm, {}, {}, 8160).size(), 8160u);
    EXPECT_THROW(hkdfSha256(ikm, {}, {}, 8161), std::invalid_argument);
}

TEST(BytesTest, HexAndConstantTimeEquality) {
    // Either case is read, lowercase is written.
    EXPECT_EQ(hexLowercase(hex("00FFa0")), "00ffa0");
    // Empty text is valid and gives empty bytes, whereas an odd digit count or a non-hex character
    // gives nullopt.
    EXPECT_EQ(fromHex(""), Bytes{});
    EXPECT_EQ(fromHex("abc"), std::nullopt);
    EXPECT_EQ(fromHex("zz"), std::nullopt);
    EXPECT_TRUE(constantTimeEquals(hex("0102"), hex("0102")));
    EXPECT_FALSE(constantTimeEquals(hex("0102"), hex("0103")));
    // Unequal lengths compare as different even though the shorter value is a prefix of the
    // longer.
    EXPECT_FALSE(constantTimeEquals(hex("0102"), hex("01")));
}

}  // namespace
}  // namespace orvell

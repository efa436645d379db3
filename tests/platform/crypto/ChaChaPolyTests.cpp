/*
 * Checks authenticated encryption against published vectors, then against altered input. A sealed
 * box is one byte string, the 12-byte nonce, the ciphertext and the 16-byte tag, so opening needs
 * just the key, the box and the same associated data. The tests depend on two ways of failing: a
 * box that does not authenticate opens to an empty optional, while sealing with a key or nonce of
 * the wrong length throws.
 */
#include "platform/crypto/ChaChaPoly.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvell {
namespace {

// A malformed literal makes value() throw. For the constants below that happens during static
// initialisation, before a test has started.
Bytes hex(std::string_view text) {
    return fromHex(text).value();
}

// The views own nothing. That works because the bytes they refer to outlive the call, and the
// result is a fresh copy.
Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes all;
    for (ByteView part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// RFC 8439, section 2.8.2.
const Bytes kKey = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const Bytes kNonce = hex("070000004041424344454647");
const Bytes kAad = hex("50515253c0c1c2c3c4c5c6c7");
const std::string kPlaintext =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
const Bytes kCiphertext = hex(
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
    "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
    "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
const Bytes kTag = hex("1ae10b594f09e26a7e902ecbd0600691");

TEST(ChaChaPolyTest, SealsTheRfc8439Vector) {
    // The nonce is part of the expected output, so this fixes the layout of the box as well as the
    // cipher's result.
    EXPECT_EQ(ChaChaPoly::seal(kKey, kNonce, asBytes(kPlaintext), kAad),
              concat({kNonce, kCiphertext, kTag}));
}

TEST(ChaChaPolyTest, OpensTheRfc8439DecryptionVector) {
    // Appendix A.5.
    const Bytes key = hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    const Bytes nonce = hex("000000000102030405060708");
    const Bytes aad = hex("f33388860000000000004e91");
    const Bytes ciphertext = hex(
        "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e"
        "382d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd"
        "60f982b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c76"
        "7b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a"
        "0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a67276"
        "27097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b0270"
        "9b");
    const Bytes tag = hex("eead9d67890cbb22392336fea1851f38");
    const std::optional<Bytes> plaintext =
        ChaChaPoly::open(key, concat({nonce, ciphertext, tag}), aad);
    ASSERT_TRUE(plaintext.has_value());
    EXPECT_EQ(*plaintext,
              hex("496e7465726e65742d4472616674732061726520647261667420646f63756d656e747320"
                  "76616c696420666f722061206d6178696d756d206f6620736978206d6f6e74687320616e"
                  "64206d617920626520757064617465642c207265706c616365642c206f72206f62736f6c"
                  "65746564206279206f7468657220646f63756d656e747320617420616e792074696d652e"
                  "20497420697320696e617070726f70726961746520746f2075736520496e7465726e6574"
                  "2d447261667473206173207265666572656e6365206d6174657269616c206f7220746f20"
                  "63697465207468656d206f74686572207468616e206173202fe2809c776f726b20696e20"
                  "70726f67726573732e2fe2809d"));
}

TEST(ChaChaPolyTest, RefusesEveryAlteredBox) {
    const Bytes box = ChaChaPoly::seal(kKey, kNonce, asBytes(kPlaintext), kAad);
    // The untouched box has to open first; otherwise the refusals below would also pass with an
    // open that refuses everything.
    ASSERT_EQ(ChaChaPoly::open(kKey, box, kAad), toBytes(kPlaintext));

    Bytes otherKey = kKey;
    otherKey[0] ^= 1;
    EXPECT_EQ(ChaChaPoly::open(otherKey, box, kAad), std::nullopt) << "another key";
    EXPECT_EQ(ChaChaPoly::open(kKey, box, asBytes("other")), std::nullopt) << "other data";
    EXPECT_EQ(ChaChaPoly::open(kKey, box, {}), std::nullopt) << "missing data";
    // One position for each part of the box: 0 is in the nonce, 12 is the first ciphertext byte,
    // and the last byte belongs to the tag.
    for (std::size_t position : {std::size_t{0}, std::size_t{12}, box.size() - 1}) {
        Bytes changed = box;
        changed[position] ^= 0x80;
        EXPECT_EQ(ChaChaPoly::open(kKey, changed, kAad), std::nullopt) << "byte " << position;
    }
    EXPECT_EQ(ChaChaPoly::open(kKey, ByteView(box).first(box.size() - 1), kAad), std::nullopt);
    // A box holds at least 12 + 16 = 28 bytes, so 27 cannot contain both nonce and tag. It must be
    // refused before the parts are cut out.
    EXPECT_EQ(ChaChaPoly::open(kKey, ByteView(box).first(27), kAad), std::nullopt);
    EXPECT_EQ(ChaChaPoly::open(kKey, {}, kAad), std::nullopt);
}

TEST(ChaChaPolyTest, EmptyPlaintextAndRandomNonces) {
    const Bytes empty = ChaChaPoly::seal(kKey, kNonce, ByteView{});
    // With no plaintext just the nonce and the tag remain, 12 + 16 bytes.
    EXPECT_EQ(empty.size(), 28u);
    // Success with nothing inside is an empty Bytes, which differs from the nullopt of a refusal.
    EXPECT_EQ(ChaChaPoly::open(kKey, empty), Bytes{});

    const Bytes first = ChaChaPoly::sealWithRandomNonce(kKey, asBytes("same"));
    const Bytes second = ChaChaPoly::sealWithRandomNonce(kKey, asBytes("same"));
    EXPECT_NE(first, second) << "each seal draws its own nonce";
    // No nonce is passed to open, so the drawn one has to be readable from the box.
    EXPECT_EQ(ChaChaPoly::open(kKey, second), toBytes("same"));

    // One byte short of the 32-byte key, and below it 8 bytes where the nonce needs 12.
    EXPECT_THROW(ChaChaPoly::seal(ByteView(kKey).first(31), kNonce, ByteView{}),
                 std::invalid_argument);
    EXPECT_THROW(ChaChaPoly::seal(kKey, ByteView(kNonce).first(8), ByteView{}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace orvell

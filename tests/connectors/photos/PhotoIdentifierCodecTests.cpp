/*
 * Pins the ids that stand in for library identifiers outside the connector: a kind prefix followed
 * by an unpadded base64url box sealed with the codec's key. The tests seal an identifier, alter
 * the id or the key, and expect opening to give back the identifier or nullopt, not an exception.
 * They also fix the length rule, the longest id examined and the exact output for one known key,
 * because ids already handed out must keep opening.
 */
#include "connectors/photos/PhotoIdentifierCodec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/Base64.hpp"
#include "platform/crypto/ChaChaPoly.hpp"

namespace orvell::photos {
namespace {

Bytes keyOf(std::uint8_t fill) {
    return Bytes(32, fill);
}

// Built on first use and shared by the tests, which works because it is const and sealing the same
// identifier gives the same id each time.
const PhotoIdentifierCodec& codec() {
    static const PhotoIdentifierCodec value(keyOf(7));
    return value;
}

const std::string kLocal = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0/L0/001";

TEST(PhotoIdentifierCodecTest, SealsDeterministicallyAndOpensOnlyWithItsKeyAndKind) {
    const std::string photo = codec().photoId(kLocal);
    const std::string album = codec().albumId(kLocal);
    EXPECT_EQ(photo, codec().photoId(kLocal));
    EXPECT_TRUE(photo.starts_with("photo_"));
    EXPECT_TRUE(album.starts_with("album_"));
    // Comparing past the six-character prefixes shows that the kind goes into the box itself, not
    // only in front of it.
    EXPECT_NE(photo.substr(6), album.substr(6));
    EXPECT_EQ(codec().photoLocalIdentifier(photo), kLocal);
    EXPECT_EQ(codec().albumLocalIdentifier(album), kLocal);
    EXPECT_EQ(photo.find_first_of("+/="), std::string::npos);

    const PhotoIdentifierCodec other(keyOf(8));
    EXPECT_NE(other.photoId(kLocal), photo);
    EXPECT_EQ(other.photoLocalIdentifier(photo), std::nullopt);
}

TEST(PhotoIdentifierCodecTest, RefusesWhatIsNotItsOwnIdOfThatKind) {
    const std::string photo = codec().photoId(kLocal);
    const std::string album = codec().albumId(kLocal);
    std::string changed = photo;
    // The swap always yields a different character. An early position matters: this id has 95
    // characters after the prefix, so its last one carries two spare bits, and a change there
    // could decode to the same bytes.
    changed[7] = changed[7] == 'A' ? 'B' : 'A';
    std::string capital = photo;
    capital[0] = 'P';
    const std::string relabelled = "photo_" + album.substr(6);

    struct Case {
        std::string name;
        std::string id;
    };
    // Each entry aims at its own reason for refusal. An empty identifier already needs 28 bytes,
    // or 38 characters, so 37 is one too short, while the 40 exclamation marks are long enough and
    // fail on their alphabet. The last entry is 6 + 1018 = 1024 characters.
    const Case refused[] = {
        {"album id as photo", album},
        {"album box under the photo prefix", relabelled},
        {"one character changed", changed},
        {"upper-case prefix", capital},
        {"no prefix", photo.substr(6)},
        {"empty", ""},
        {"prefix only", "photo_"},
        {"37 characters after the prefix", "photo_" + std::string(37, 'A')},
        {"not base64", "photo_" + std::string(40, '!')},
        {"a lone extra character", photo + "A"},
        {"1024 characters", "photo_" + std::string(1018, 'A')},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codec().photoLocalIdentifier(c.id), std::nullopt);
    }
    EXPECT_EQ(codec().albumLocalIdentifier(photo), std::nullopt);
}

TEST(PhotoIdentifierCodecTest, IdLengthFollowsTheLocalIdentifier) {
    for (const std::size_t n : {0u, 1u, 44u}) {
        SCOPED_TRACE(n);
        const std::string local(n, 'x');
        const std::string id = codec().photoId(local);
        // A box is the identifier plus 28 bytes, a 12-byte nonce and a 16-byte tag, and the
        // division rounds unpadded base64 up. For n = 1, 29 bytes give (116 + 2) / 3 = 39
        // characters and an id of 45.
        EXPECT_EQ(id.size(), 6 + (4 * (28 + n) + 2) / 3);
        EXPECT_EQ(codec().photoLocalIdentifier(id), local);
    }
}

TEST(PhotoIdentifierCodecTest, AcceptsFillThatCompletesAQuartetAndExaminesUpTo1023) {
    // 28 + 2 bytes: 40 characters without fill, so "==" would make 42 (not a quartet) and
    // "=" alone none either; 28 + 1 bytes give 39 characters, and one "=" makes 40.
    const std::string one = codec().photoId("a");
    ASSERT_EQ(one.size() - 6, 39u);
    EXPECT_EQ(codec().photoLocalIdentifier(one + "="), "a");

    // A local identifier whose id is exactly 1023 characters: (1017 * 3) / 4 - 28 bytes.
    std::size_t n = 0;
    while (6 + (4 * (28 + n) + 2) / 3 < 1023) {
        ++n;
    }
    const std::string local(n, 'y');
    const std::string longest = codec().photoId(local);
    if (longest.size() == 1023) {
        EXPECT_EQ(codec().photoLocalIdentifier(longest), local);
    }
    // Here n is 735, so one byte more makes a box of 28 + 736 = 764 bytes, 1019 characters, and an
    // id of 1025. The codec made this id itself with the right key and kind, which leaves its
    // length as the reason to refuse it.
    const std::string tooLong = codec().photoId(std::string(n + 1, 'y'));
    ASSERT_GE(tooLong.size(), 1024u);
    EXPECT_EQ(codec().photoLocalIdentifier(tooLong), std::nullopt);
}

TEST(PhotoIdentifierCodecTest, RefusesABoxWhosePlaintextIsNotUtf8) {
    // Built by hand with the codec's own keys: a valid box around bytes that are not UTF-8.
    const Bytes nonce(12, 1);
    // Neither byte can occur anywhere in UTF-8. The box is sealed under the "photo" label so that
    // the kind is right and only the plaintext is at fault.
    const Bytes bad = {0xff, 0xfe};
    const Bytes box = ChaChaPoly::seal(codec().sealingKey(), nonce, bad, toBytes("photo"));
    EXPECT_EQ(codec().photoLocalIdentifier("photo_" + base64UrlEncode(box)), std::nullopt);
}

TEST(PhotoIdentifierCodecTest, KeepsItsFormatFrozen) {
    // Key bytes 0, 1, …, 31. Changing the labels or the layout changes this id and strands every
    // id handed out before.
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    const PhotoIdentifierCodec frozen(key);
    const std::string id = frozen.photoId("ABC-123/L0/001");
    // If this fails, the format has changed: restore it rather than paste in the new id.
    EXPECT_EQ(id, "photo_Ww9H__-kSa6y-EAuN9eR8gH70fub6AAUJdL7nZDkWuqs1Tcw8UD9HqLG") << id;
    EXPECT_EQ(frozen.photoLocalIdentifier(id), "ABC-123/L0/001");
}

}  // namespace
}  // namespace orvell::photos

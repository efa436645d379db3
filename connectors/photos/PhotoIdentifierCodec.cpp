/*
 * Turns a library local identifier into a prefixed base64url text and back. The four public
 * methods differ only in the prefix and kind they hand to the private pair, seal and open. Both
 * keys are derived once in the constructor and only read afterwards.
 */
#include "connectors/photos/PhotoIdentifierCodec.hpp"

#include <algorithm>

#include "kit/protocol/json/JsonText.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/crypto/ChaChaPoly.hpp"
#include "platform/crypto/Sha256.hpp"

namespace orvell::photos {

namespace {

// Fixed for good: changing either makes every id handed out before unopenable.
constexpr std::string_view sealKeyLabel = "Orvell Photos seal key";    // 22 bytes
constexpr std::string_view nonceKeyLabel = "Orvell Photos nonce key";  // 23 bytes
static_assert(sealKeyLabel.size() == 22 && nonceKeyLabel.size() == 23);

// Both kinds are five bytes long, so placing one directly before an identifier never gives a photo
// and an album the same MAC input.
constexpr std::string_view photoKind = "photo";
constexpr std::string_view albumKind = "album";

}  // namespace

PhotoIdentifierCodec::PhotoIdentifierCodec(ByteView keyData)
    : sealingKey_(hkdfSha256(keyData, {}, asBytes(sealKeyLabel), ChaChaPoly::keySize)),
      nonceKey_(hkdfSha256(keyData, {}, asBytes(nonceKeyLabel), 32)) {}

std::string PhotoIdentifierCodec::photoId(std::string_view localIdentifier) const {
    return seal(photoPrefix, photoKind, localIdentifier);
}

std::string PhotoIdentifierCodec::albumId(std::string_view localIdentifier) const {
    return seal(albumPrefix, albumKind, localIdentifier);
}

std::optional<std::string> PhotoIdentifierCodec::photoLocalIdentifier(std::string_view id) const {
    return open(photoPrefix, photoKind, id);
}

std::optional<std::string> PhotoIdentifierCodec::albumLocalIdentifier(std::string_view id) const {
    return open(albumPrefix, albumKind, id);
}

std::string PhotoIdentifierCodec::seal(std::string_view prefix, std::string_view kind,
                                       std::string_view localIdentifier) const {
    Bytes macInput = toBytes(kind);
    macInput.insert(macInput.end(), localIdentifier.begin(), localIdentifier.end());
    const Sha256Digest mac = hmacSha256(nonceKey_, macInput);
    // Equal kind and identifier give an equal nonce, which keeps ids stable; only the front of the
    // 32-byte digest is used.
    const ByteView nonce(mac.data(), ChaChaPoly::nonceSize);
    const Bytes box = ChaChaPoly::seal(sealingKey_, nonce, asBytes(localIdentifier), asBytes(kind));
    std::string id(prefix);
    id += base64UrlEncode(box);
    return id;
}

std::optional<std::string> PhotoIdentifierCodec::open(std::string_view prefix,
                                                      std::string_view kind,
                                                      std::string_view id) const {
    if (id.size() > maximumIdLength || !id.starts_with(prefix)) {
        return std::nullopt;
    }
    // The prefix goes first because its own underscore would otherwise become a slash. Padding
    // then fills the last group of four: 91 characters get one '=' to make 92.
    std::string text(id.substr(prefix.size()));
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    while (text.size() % 4 != 0) {
        text += '=';
    }
    const std::optional<Bytes> combined = base64Decode(text);
    // Even an empty identifier seals to nonce plus tag, 12 + 16 = 28 bytes, so anything shorter
    // cannot be a box.
    if (!combined || combined->size() < ChaChaPoly::nonceSize + ChaChaPoly::tagSize) {
        return std::nullopt;
    }
    // The kind is authenticated too: an album id given the photo prefix passes the checks above
    // and fails here.
    const std::optional<Bytes> plaintext = ChaChaPoly::open(sealingKey_, *combined, asBytes(kind));
    if (!plaintext) {
        return std::nullopt;
    }
    std::string localIdentifier = toText(*plaintext);
    if (!isValidUtf8(localIdentifier)) {
        return std::nullopt;
    }
    return localIdentifier;
}

}  // namespace orvell::photos

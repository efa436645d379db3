#pragma once

// PhotoIdentifierCodec: the opaque ids under which apps see photos ("photo_…") and albums
// ("album_…"). Each seals the library's local identifier with ChaCha20-Poly1305 under a key
// derived from the per-install identifier key; the nonce is an HMAC of the kind and the local
// identifier, so one local identifier always gives the same id and the two kinds never open as
// each other. Opening answers none for anything that is not this codec's id of that kind, without
// a word: callers say "not found" themselves. An immutable value, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Bytes.hpp"

namespace orvell::photos {

class PhotoIdentifierCodec {
public:
    static constexpr std::string_view photoPrefix = "photo_";
    static constexpr std::string_view albumPrefix = "album_";
    // Ids of this length or longer are refused before any work.
    static constexpr std::size_t maximumIdLength = 1023;

    // `keyData`: the saved identifier key (any length is taken as key material).
    explicit PhotoIdentifierCodec(ByteView keyData);

    std::string photoId(std::string_view localIdentifier) const;
    std::string albumId(std::string_view localIdentifier) const;
    std::optional<std::string> photoLocalIdentifier(std::string_view id) const;
    std::optional<std::string> albumLocalIdentifier(std::string_view id) const;

    const Bytes& sealingKey() const { return sealingKey_; }
    const Bytes& nonceKey() const { return nonceKey_; }

private:
    std::string seal(std::string_view prefix, std::string_view kind,
                     std::string_view localIdentifier) const;
    std::optional<std::string> open(std::string_view prefix, std::string_view kind,
                                    std::string_view id) const;

    Bytes sealingKey_;
    Bytes nonceKey_;
};

}  // namespace orvell::photos

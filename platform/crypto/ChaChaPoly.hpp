#pragma once

// ChaCha20-Poly1305 (RFC 8439): authenticated encryption with a 32-byte key and a 12-byte
// nonce. A sealed box travels in its combined form: nonce ‖ ciphertext ‖ 16-byte tag.

#include <cstddef>
#include <optional>

#include "platform/crypto/Bytes.hpp"

namespace orvell {

struct ChaChaPoly {
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;

    // The combined box. A key or nonce of the wrong size is a programming error
    // (std::invalid_argument); a nonce must never be used twice with one key.
    static Bytes seal(ByteView key, ByteView nonce, ByteView plaintext,
                      ByteView additionalData = {});
    // As above with a fresh random nonce.
    static Bytes sealWithRandomNonce(ByteView key, ByteView plaintext,
                                     ByteView additionalData = {});

    // The plaintext of a combined box, or none when the box is too short, was made with another
    // key or additional data, or was changed.
    static std::optional<Bytes> open(ByteView key, ByteView combined, ByteView additionalData = {});
};

}  // namespace orvell

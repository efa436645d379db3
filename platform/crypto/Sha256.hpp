#pragma once

// SHA-256 and what is built on it: HMAC-SHA-256 (RFC 2104) and HKDF-SHA-256 (RFC 5869).

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/crypto/Bytes.hpp"

namespace orvell {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);

// Any key length; keys longer than the block are hashed first, as HMAC prescribes.
Sha256Digest hmacSha256(ByteView key, ByteView data);

// Extract-then-expand; an empty salt means the RFC's salt of zero bytes. `length` is at most
// 255 × 32 bytes (std::invalid_argument otherwise).
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

}  // namespace orvell

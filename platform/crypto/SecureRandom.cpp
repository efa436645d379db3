/*
 * Fills buffers with random bytes from OpenSSL and throws if any part of the request fails.
 */
#include "platform/crypto/SecureRandom.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace orvell {

void fillRandom(std::span<std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // RAND_bytes takes its count as an int, so larger buffers are filled in pieces.
        const std::size_t chunk = std::min<std::size_t>(bytes.size(), INT_MAX);
        if (RAND_bytes(bytes.data(), static_cast<int>(chunk)) != 1) {
            throw std::runtime_error("The system's random generator failed");
        }
        bytes = bytes.subspan(chunk);
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes bytes(count);
    fillRandom(bytes);
    return bytes;
}

}  // namespace orvell

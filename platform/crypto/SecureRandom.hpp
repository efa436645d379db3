#pragma once

// Bytes from the system's cryptographically secure random generator. Failing to get them is
// never silent: it throws std::runtime_error.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/Bytes.hpp"

namespace orvell {

void fillRandom(std::span<std::uint8_t> bytes);
Bytes randomBytes(std::size_t count);

}  // namespace orvell

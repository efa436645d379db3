#pragma once

// A byte-level fallback for archived message bodies: finds the first string stored after the
// first "NSString" class name without decoding the archive's structure. Pure; any thread.

#include <optional>
#include <string>

#include "platform/crypto/Bytes.hpp"

namespace orvell::messages {

struct TypedStreamScanner {
    // The text behind the first "+" within 16 bytes after the first "NSString": a length marker
    // (1..127 itself, 0x81 a 16-bit and 0x82 a 32-bit little-endian length) and that many bytes
    // of well-formed UTF-8. None whenever that one candidate does not hold.
    static std::optional<std::string> firstString(ByteView bytes);
};

}  // namespace orvell::messages

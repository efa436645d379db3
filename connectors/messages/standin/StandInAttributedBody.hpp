#pragma once

// Archived message bodies as the Messages app stores them in message.attributedBody, as far as
// the connector reads them: the typed-stream header and class names, "NSString", a few bytes, "+",
// the length (one byte up to 127, else 0x81 with 16 or 0x82 with 32 little-endian bits), the
// UTF-8 text, then the text's attributes. The broken variants are what damaged files hold.

#include <string_view>

#include "platform/crypto/Bytes.hpp"

namespace orvell::messages {

struct StandInAttributedBody {
    enum class Damage {
        noStringClass,    // no "NSString" anywhere
        plusTooFar,       // the "+" lies 16 bytes after "NSString"
        zeroLength,       // the length is 0
        lengthPastEnd,    // the length runs past the end of the bytes
        badMarker,        // the length marker is 0x83
        truncatedMarker,  // the bytes end inside a 0x81 length
        illFormedUtf8,    // the text is not UTF-8
    };

    // A body holding `text`.
    static Bytes body(std::string_view text);
    // A body holding `text`, damaged.
    static Bytes damaged(std::string_view text, Damage damage);
};

}  // namespace orvell::messages

#pragma once

// Decoding an archived message body with a typed-stream unarchiver, shielded from whatever the
// unarchiver throws on malformed input. This system has no typed-stream unarchiver of its own:
// the default one gives nothing, so bodies are read by TypedStreamScanner; tests and a future
// decoder pass another TypedStreamUnarchiving.

#include <optional>
#include <string>

#include "platform/crypto/Bytes.hpp"

namespace orvell::messages {

// An unarchiver: the plain string of an attributed string or string at the archive's root, else
// none. It may throw on malformed input.
class TypedStreamUnarchiving {
public:
    virtual ~TypedStreamUnarchiving() = default;
    virtual std::optional<std::string> rootString(ByteView archive) const = 0;
};

struct OVTypedStreamUnarchiver {
    // The unarchiver this system has: it decodes nothing.
    static const TypedStreamUnarchiving& systemUnarchiver();

    // None for empty bytes, for what `unarchiver` cannot decode and for anything it throws.
    static std::optional<std::string> stringFromTypedStream(
        ByteView archive, const TypedStreamUnarchiving& unarchiver = systemUnarchiver());
};

}  // namespace orvell::messages

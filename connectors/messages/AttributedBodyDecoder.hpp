#pragma once

// The one text a person sees for a message, from its archived body and its plain text column:
// the archive wins whenever it yields visible text. Attachment placeholders (U+FFFC) are removed
// and white space and line breaks trimmed; an empty result is none. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "connectors/messages/OVTypedStreamUnarchiver.hpp"
#include "platform/crypto/Bytes.hpp"

namespace orvell::messages {

struct AttributedBodyDecoder {
    // The unarchiver first, the byte scan only when it gives nothing; then the plain text.
    static std::optional<std::string> messageText(
        const std::optional<Bytes>& attributedBody, const std::optional<std::string>& text,
        const TypedStreamUnarchiving& unarchiver = OVTypedStreamUnarchiver::systemUnarchiver());

    // Without U+FFFC, trimmed of Unicode white space and line breaks at both ends.
    static std::string cleaned(std::string_view text);
};

}  // namespace orvell::messages

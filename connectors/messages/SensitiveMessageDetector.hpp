#pragma once

// SensitiveMessageDetector: whether a received message looks like a one-time code, a sign-in or
// security notice, or a banking or payment notice, so that apps whose rules hide codes never see
// it. Messages from business senders (short codes, names) always count. Pure functions over
// patterns compiled once per process; safe from any thread. A text long and contrived enough to
// exhaust a pattern's work limit counts as sensitive.

#include <optional>
#include <string_view>

namespace orvell::messages {

struct SensitiveMessageDetector {
    static bool isSensitive(std::optional<std::string_view> text,
                            std::optional<std::string_view> senderHandle);

    // A handle of 3 to 6 digits only (a short code), or one with a letter and no "@".
    static bool isBusinessSender(std::string_view handle);
};

}  // namespace orvell::messages

#pragma once

// ReminderIdentifierCodec: the opaque ids apps see in place of the reminders store's own
// identifiers: "list_" or "rem_" and the first 16 bytes of HMAC-SHA-256(key, "list:" or
// "reminder:" + identifier) in lower-case hex. The same key always gives the same ids; ids are
// never turned back, so finding an item means computing the ids of the items one may see. An
// immutable value, safe from any thread.

#include <string>
#include <string_view>

#include "platform/crypto/Bytes.hpp"

namespace orvell::reminders {

class ReminderIdentifierCodec {
public:
    // The 32 bytes of the saved state's "idKey".
    explicit ReminderIdentifierCodec(ByteView keyData) : key_(keyData.begin(), keyData.end()) {}

    std::string listId(std::string_view listIdentifier) const;
    std::string reminderId(std::string_view reminderIdentifier) const;

private:
    std::string derive(std::string_view input, std::string_view prefix) const;

    Bytes key_;
};

}  // namespace orvell::reminders

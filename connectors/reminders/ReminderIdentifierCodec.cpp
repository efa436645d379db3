/*
 * Both public methods put a kind in front of the store's identifier and hand it to derive, so a
 * list and a reminder with equal identifiers still get unrelated codes.
 */
#include "connectors/reminders/ReminderIdentifierCodec.hpp"

#include "platform/crypto/Sha256.hpp"

namespace orvell::reminders {

std::string ReminderIdentifierCodec::derive(std::string_view input, std::string_view prefix) const {
    const Sha256Digest code = hmacSha256(key_, asBytes(input));
    // Sixteen bytes make 32 hex digits, so a list id has 37 characters and a reminder id 36.
    return std::string(prefix) + hexLowercase(ByteView(code.data(), 16));
}

std::string ReminderIdentifierCodec::listId(std::string_view listIdentifier) const {
    return derive("list:" + std::string(listIdentifier), "list_");
}

std::string ReminderIdentifierCodec::reminderId(std::string_view reminderIdentifier) const {
    return derive("reminder:" + std::string(reminderIdentifier), "rem_");
}

}  // namespace orvell::reminders

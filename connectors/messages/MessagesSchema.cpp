/*
 * Collects the column names of seven tables and tells which of the needed ones are absent. The
 * sets are filled once from the connection; the two checks then compare them with fixed name lists
 * and don't touch the database again. The required names that are absent can be carried by a
 * MessagesDatabaseError, whose text shows them as one comma-separated line.
 */
#include "connectors/messages/MessagesSchema.hpp"

#include <utility>

#include "connectors/messages/SQLiteReadOnlyConnection.hpp"

namespace orvell::messages {

namespace {

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) {
            text += ", ";
        }
        text += part;
    }
    return text;
}

}  // namespace

// The base class is initialised before missing_, so the message is built from the list before the
// list is moved away.
MessagesDatabaseError::MessagesDatabaseError(std::vector<std::string> missing)
    : std::runtime_error("This version of Messages stores its data differently (missing " +
                         joined(missing) + ")."),
      missing_(std::move(missing)) {}

MessagesSchema MessagesSchema::read(SQLiteReadOnlyConnection& connection) {
    MessagesSchema schema;
    // A table without columns gives an empty set, so the checks need no separate case for it:
    // without the message table, missingRequiredColumns has six entries for it, five names and the
    // text pair.
    schema.message = connection.columns("message");
    schema.chat = connection.columns("chat");
    schema.handle = connection.columns("handle");
    schema.attachment = connection.columns("attachment");
    schema.chatMessageJoin = connection.columns("chat_message_join");
    schema.chatHandleJoin = connection.columns("chat_handle_join");
    schema.messageAttachmentJoin = connection.columns("message_attachment_join");
    return schema;
}

std::vector<std::string> MessagesSchema::missingRequiredColumns() const {
    std::vector<std::string> missing;
    for (const char* name : requiredMessageColumns) {
        if (!message.contains(name)) {
            missing.push_back(std::string("message.") + name);
        }
    }
    // Either column is enough, because currentText works from both; a database with only one of
    // them still passes.
    if (!message.contains("text") && !message.contains("attributedBody")) {
        missing.emplace_back("message.text or message.attributedBody");
    }
    for (const char* name : requiredChatColumns) {
        if (!chat.contains(name)) {
            missing.push_back(std::string("chat.") + name);
        }
    }
    if (!handle.contains("ROWID") || !handle.contains("id")) {
        missing.emplace_back("handle.ROWID, handle.id");
    }
    if (!chatMessageJoin.contains("chat_id") || !chatMessageJoin.contains("message_id")) {
        missing.emplace_back("chat_message_join");
    }
    if (!chatHandleJoin.contains("chat_id") || !chatHandleJoin.contains("handle_id")) {
        missing.emplace_back("chat_handle_join");
    }
    return missing;
}

std::vector<std::string> MessagesSchema::missingOptionalMessageColumns() const {
    std::vector<std::string> missing;
    for (const char* name : optionalMessageColumns) {
        if (!message.contains(name)) {
            missing.emplace_back(name);
        }
    }
    return missing;
}

}  // namespace orvell::messages

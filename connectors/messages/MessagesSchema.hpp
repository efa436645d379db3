#pragma once

// The columns each table of the Messages database has, which of them the connector cannot do
// without and which it reads when they are there. A table that does not exist has no columns.

#include <array>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvell::messages {

class SQLiteReadOnlyConnection;

struct MessagesSchema {
    std::set<std::string> message{};
    std::set<std::string> chat{};
    std::set<std::string> handle{};
    std::set<std::string> attachment{};
    std::set<std::string> chatMessageJoin{};
    std::set<std::string> chatHandleJoin{};
    std::set<std::string> messageAttachmentJoin{};

    static constexpr std::array<const char*, 5> requiredMessageColumns{"ROWID", "guid", "date",
                                                                       "is_from_me", "handle_id"};
    static constexpr std::array<const char*, 11> optionalMessageColumns{"text",
                                                                        "attributedBody",
                                                                        "date_edited",
                                                                        "date_retracted",
                                                                        "is_delivered",
                                                                        "associated_message_type",
                                                                        "associated_message_guid",
                                                                        "associated_message_emoji",
                                                                        "thread_originator_guid",
                                                                        "item_type",
                                                                        "cache_has_attachments"};
    static constexpr std::array<const char*, 2> requiredChatColumns{"ROWID", "guid"};

    // Probes the seven tables on `connection`.
    static MessagesSchema read(SQLiteReadOnlyConnection& connection);

    // What the connector cannot do without, as "message.date", "message.text or
    // message.attributedBody", "chat.guid", "handle.ROWID, handle.id", "chat_message_join",
    // "chat_handle_join"; empty when nothing is missing.
    std::vector<std::string> missingRequiredColumns() const;
    // The optional message columns that are missing, in the order above.
    std::vector<std::string> missingOptionalMessageColumns() const;

    bool operator==(const MessagesSchema&) const = default;
};

// A database whose layout the connector cannot read.
class MessagesDatabaseError : public std::runtime_error {
public:
    explicit MessagesDatabaseError(std::vector<std::string> missing);

    // missingRequiredColumns of the schema that was refused.
    const std::vector<std::string>& missing() const { return missing_; }

    bool operator==(const MessagesDatabaseError& other) const { return missing_ == other.missing_; }

private:
    std::vector<std::string> missing_{};
};

}  // namespace orvell::messages

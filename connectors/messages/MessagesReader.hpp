#pragma once

// Every query the connector runs against the Messages database. A reader lives only inside one
// MessagesDatabase::read; its rows are plain values. Optional columns that the file lacks read as
// none, 0 or false, and queries that need a missing optional table give empty results. Every
// value in the SQL is a bound parameter. Each operation may throw SQLiteError.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connectors/messages/AttachmentFiles.hpp"
#include "connectors/messages/MessagesRows.hpp"
#include "connectors/messages/MessagesSchema.hpp"
#include "connectors/messages/SQLiteReadOnlyConnection.hpp"
#include "connectors/messages/TapbackFolder.hpp"

namespace orvell::messages {

// An attachment found by its guid, with the guid of the message that carries it.
struct AttachmentWithMessage {
    AttachmentRow attachment;
    std::string messageGUID{};

    bool operator==(const AttachmentWithMessage&) const = default;
};

class MessagesReader {
public:
    MessagesReader(SQLiteReadOnlyConnection& connection, MessagesSchema schema,
                   AttachmentFiles files);

    SQLiteReadOnlyConnection& connection() const { return connection_; }
    const MessagesSchema& schema() const { return schema_; }

    // Every chat with a guid, with its participants, newest message date and whether the person
    // wrote in it.
    std::vector<ChatRow> chats();
    // Ordinary messages (no reactions, no system items), newest first: in the given chats (an
    // empty list gives nothing; none searches every chat), from `sinceDate` on, strictly older
    // than `before`. A message in two chats comes once per chat.
    std::vector<MessageRow> contentMessages(
        const std::optional<std::vector<std::int64_t>>& chatRowIDs,
        std::optional<std::int64_t> sinceDate, std::optional<MessageCursor> before,
        std::int64_t limit);
    // Every message with a larger ROWID, oldest first, reactions and system items included.
    std::vector<MessageRow> messages(std::int64_t afterRowID, std::int64_t limit);
    // The messages with these guids, in the database's order.
    std::vector<MessageRow> messages(const std::vector<std::string>& guids);
    // The reaction rows of one chat from `sinceDate` on, in ROWID order.
    std::vector<TapbackRow> tapbacks(std::int64_t chatRowID, std::int64_t sinceDate);
    // Message ROWID -> its attachments in attachment ROWID order.
    std::map<std::int64_t, std::vector<AttachmentRow>> attachments(
        const std::vector<std::int64_t>& messageRowIDs);
    // The attachments with these guids, each with its message's guid.
    std::vector<AttachmentWithMessage> attachments(const std::vector<std::string>& guids);
    // 0 for an empty table.
    std::int64_t maximumMessageRowID();
    std::int64_t messageCount();
    // The stored path of one of the 20 newest attachments whose file is there, or none.
    std::optional<std::string> anyAttachmentPath();

private:
    std::string messageSelect() const;
    std::string messageColumn(const char* column) const;
    std::string optionalColumn(const std::set<std::string>& table, const char* alias,
                               const char* column) const;
    std::vector<MessageRow> readMessages(const std::string& sql,
                                         const std::vector<SQLiteValue>& parameters);

    SQLiteReadOnlyConnection& connection_;
    MessagesSchema schema_;
    AttachmentFiles files_;
};

}  // namespace orvell::messages

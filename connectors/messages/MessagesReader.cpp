/*
 * Builds SQL that fits the columns the schema reports and turns the results into plain row
 * structs. Queries that return message rows share one SELECT list whose column order matches one
 * row reader, so each method adds just its own WHERE, ORDER BY and LIMIT. A column that may be
 * absent is selected as NULL, which keeps the positions fixed whatever the schema holds.
 * Attachment queries follow the same pattern with their own list and reader. No paging state is
 * kept between calls: the caller passes in the ROWID or cursor to continue from.
 */
#include "connectors/messages/MessagesReader.hpp"

#include <utility>

namespace orvell::messages {

namespace {

// "?, ?, ?" with one placeholder per element.
std::string placeholders(std::size_t count) {
    // A count of 0 gives an empty string, so the callers return early on an empty list before they
    // build an IN clause.
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += i == 0 ? "?" : ", ?";
    }
    return text;
}

// Reads an SQLite flag: NULL, and with it a column the schema lacks, counts as false, and any
// value other than 0 as true.
bool isSet(const std::optional<std::int64_t>& value) {
    return value.has_value() && *value != 0;
}

// The indexes are the positions in messageSelect(), from m.ROWID at 0 to cache_has_attachments at
// 16. A column added or moved there must be added or moved here too, or later fields silently take
// their neighbour's value.
MessageRow readMessageRow(const SQLiteRow& row) {
    MessageRow message;
    message.rowID = row.integer(0).value_or(0);
    message.guid = row.text(1).value_or("");
    message.chatRowID = row.integer(2);
    message.text = row.text(3);
    message.attributedBody = row.data(4);
    message.senderHandle = row.text(5);
    message.date = row.integer(6).value_or(0);
    message.dateEdited = row.integer(7);
    message.dateRetracted = row.integer(8);
    message.isFromMe = isSet(row.integer(9));
    message.isDelivered = isSet(row.integer(10));
    message.associatedMessageType = row.integer(11).value_or(0);
    message.associatedMessageGUID = row.text(12);
    message.associatedMessageEmoji = row.text(13);
    message.threadOriginatorGUID = row.text(14);
    message.itemType = row.integer(15).value_or(0);
    message.hasAttachments = isSet(row.integer(16));
    return message;
}

// Both attachment queries put message_id at 0, the four descriptive columns at 1 to 4 and the
// attachment's guid at 5. The lookup by guid adds the message's guid at 6, which it reads itself.
AttachmentRow readAttachmentRow(const SQLiteRow& row) {
    AttachmentRow attachment;
    attachment.messageRowID = row.integer(0).value_or(0);
    attachment.guid = row.text(5);
    attachment.transferName = row.text(1);
    attachment.filename = row.text(2);
    attachment.mimeType = row.text(3);
    attachment.uti = row.text(4);
    return attachment;
}

// Gives the first column of the first row, with 0 for NULL and for a result without rows.
std::int64_t firstInteger(SQLiteReadOnlyConnection& connection, const std::string& sql) {
    const auto values =
        connection.rows(sql, {}, [](const SQLiteRow& row) { return row.integer(0).value_or(0); });
    return values.empty() ? 0 : values.front();
}

}  // namespace

// The connection is held by reference and must outlive the reader; the schema and the file lookup
// are the reader's own members.
MessagesReader::MessagesReader(SQLiteReadOnlyConnection& connection, MessagesSchema schema,
                               AttachmentFiles files)
    : connection_(connection), schema_(std::move(schema)), files_(std::move(files)) {}

// Gives "m.text" when the table has that column and the literal NULL when it does not, since
// SQLite refuses a statement that names an unknown column. The name goes into the SQL unquoted, so
// callers pass fixed names and not input.
std::string MessagesReader::optionalColumn(const std::set<std::string>& table, const char* alias,
                                           const char* column) const {
    if (!table.contains(column)) {
        return "NULL";
    }
    return std::string(alias) + "." + column;
}

std::string MessagesReader::messageColumn(const char* column) const {
    return optionalColumn(schema_.message, "m", column);
}

// Both joins are LEFT JOINs, so a message without a chat or a sender handle still gives a row,
// with chatRowID or senderHandle as none. A message joined to several chats gives one row for each
// of them. The text ends after the joins, so callers append their WHERE directly.
std::string MessagesReader::messageSelect() const {
    return "SELECT m.ROWID, m.guid, j.chat_id, " + messageColumn("text") + ", " +
           messageColumn("attributedBody") + ", h.id, m.date,\n  " + messageColumn("date_edited") +
           ", " + messageColumn("date_retracted") + ", m.is_from_me, " +
           messageColumn("is_delivered") + ",\n  " + messageColumn("associated_message_type") +
           ", " + messageColumn("associated_message_guid") + ",\n  " +
           messageColumn("associated_message_emoji") + ", " +
           messageColumn("thread_originator_guid") + ",\n  " + messageColumn("item_type") + ", " +
           messageColumn("cache_has_attachments") +
           "\nFROM message m\nLEFT JOIN chat_message_join j ON j.message_id = m.ROWID\nLEFT JOIN "
           "handle h ON h.ROWID = m.handle_id";
}

std::vector<MessageRow> MessagesReader::readMessages(const std::string& sql,
                                                     const std::vector<SQLiteValue>& parameters) {
    return connection_.rows(sql, parameters, readMessageRow);
}

std::vector<ChatRow> MessagesReader::chats() {
    // Participants are gathered for all chats in one query before the chats are read, which spares
    // a query per chat. ORDER BY h.ROWID gives each chat's handles a steady order, and display
    // names built from them depend on that order.
    std::map<std::int64_t, std::vector<std::string>> participants;
    connection_.forEachRow(
        "SELECT chj.chat_id, h.id FROM chat_handle_join chj JOIN handle h ON h.ROWID = "
        "chj.handle_id ORDER BY chj.chat_id, h.ROWID",
        {}, [&](const SQLiteRow& row) {
            auto chat = row.integer(0);
            auto id = row.text(1);
            if (chat && id) {
                participants[*chat].push_back(std::move(*id));
            }
        });
    // MAX gives NULL for a chat without messages, so lastMessageDate is none there, while EXISTS
    // gives 0 or 1 and needs just one message with is_from_me = 1.
    const std::string sql =
        "SELECT c.ROWID, c.guid, " + optionalColumn(schema_.chat, "c", "style") + ", " +
        optionalColumn(schema_.chat, "c", "display_name") + ", " +
        optionalColumn(schema_.chat, "c", "service_name") +
        ",\n  (SELECT MAX(m.date) FROM chat_message_join j JOIN message m ON m.ROWID = "
        "j.message_id WHERE j.chat_id = c.ROWID),\n  EXISTS (SELECT 1 FROM chat_message_join j "
        "JOIN message m ON m.ROWID = j.message_id WHERE j.chat_id = c.ROWID AND m.is_from_me = "
        "1)\nFROM chat c";
    std::vector<ChatRow> chats;
    connection_.forEachRow(sql, {}, [&](const SQLiteRow& row) {
        ChatRow chat;
        chat.rowID = row.integer(0).value_or(0);
        chat.guid = row.text(1).value_or("");
        chat.style = row.integer(2);
        chat.displayName = row.text(3);
        chat.serviceName = row.text(4);
        chat.lastMessageDate = row.integer(5);
        if (auto found = participants.find(chat.rowID); found != participants.end()) {
            chat.participantHandles = found->second;
        }
        chat.textedByMe = isSet(row.integer(6));
        // Chat ids are derived from the guid, so a chat whose guid is NULL or empty could not be
        // addressed and is left out.
        if (!chat.guid.empty()) {
            chats.push_back(std::move(chat));
        }
    });
    return chats;
}

std::vector<MessageRow> MessagesReader::contentMessages(
    const std::optional<std::vector<std::int64_t>>& chatRowIDs,
    std::optional<std::int64_t> sinceDate, std::optional<MessageCursor> before,
    std::int64_t limit) {
    std::vector<std::string> conditions;
    // The column is tested first because a WHERE that names a missing column would fail the whole
    // query. COALESCE lets NULL count as 0, the value of an ordinary message.
    if (schema_.message.contains("associated_message_type")) {
        conditions.emplace_back("COALESCE(m.associated_message_type, 0) = 0");
    }
    if (schema_.message.contains("item_type")) {
        conditions.emplace_back("COALESCE(m.item_type, 0) = 0");
    }
    std::string filter;
    for (const std::string& condition : conditions) {
        filter += filter.empty() ? condition : " AND " + condition;
    }
    // Folds the type conditions into one entry, or "1", which is true for every row, when the
    // schema has neither column. The WHERE text is therefore never empty.
    conditions.assign(1, filter.empty() ? "1" : filter);
    std::vector<SQLiteValue> parameters;
    // None adds no chat condition, while an empty list ends the call at once. The two must stay
    // apart: an empty list read as none would search every chat.
    if (chatRowIDs) {
        if (chatRowIDs->empty()) {
            return {};
        }
        conditions.push_back("j.chat_id IN (" + placeholders(chatRowIDs->size()) + ")");
        // Parameters bind by position, so each value is pushed in the same order as its condition.
        // Chats 7 and 9, sinceDate 100 and a cursor with date 500 and rowID 42 bind as 7, 9, 100,
        // 500, 500, 42 and then the limit.
        for (std::int64_t rowID : *chatRowIDs) {
            parameters.push_back(SQLiteValue::integer(rowID));
        }
    }
    if (sinceDate) {
        conditions.emplace_back("m.date >= ?");
        parameters.push_back(SQLiteValue::integer(*sinceDate));
    }
    if (before) {
        // Follows the sort order: an earlier date, or the same date with a smaller ROWID.
        // Comparing dates alone would skip messages that share the cursor's date. The outer
        // parentheses keep the OR from escaping the AND chain.
        conditions.emplace_back("(m.date < ? OR (m.date = ? AND m.ROWID < ?))");
        parameters.push_back(SQLiteValue::integer(before->date));
        parameters.push_back(SQLiteValue::integer(before->date));
        parameters.push_back(SQLiteValue::integer(before->rowID));
    }
    parameters.push_back(SQLiteValue::integer(limit));
    std::string where;
    for (const std::string& condition : conditions) {
        where += where.empty() ? condition : " AND " + condition;
    }
    return readMessages(
        messageSelect() + " WHERE " + where + " ORDER BY m.date DESC, m.ROWID DESC LIMIT ?",
        parameters);
}

// Pages by ROWID, so a caller continues with the largest ROWID it has received as the next
// afterRowID.
std::vector<MessageRow> MessagesReader::messages(std::int64_t afterRowID, std::int64_t limit) {
    return readMessages(messageSelect() + " WHERE m.ROWID > ? ORDER BY m.ROWID LIMIT ?",
                        {SQLiteValue::integer(afterRowID), SQLiteValue::integer(limit)});
}

std::vector<MessageRow> MessagesReader::messages(const std::vector<std::string>& guids) {
    if (guids.empty()) {
        return {};
    }
    std::vector<SQLiteValue> parameters;
    for (const std::string& guid : guids) {
        parameters.push_back(SQLiteValue::text(guid));
    }
    return readMessages(messageSelect() + " WHERE m.guid IN (" + placeholders(guids.size()) + ")",
                        parameters);
}

std::vector<TapbackRow> MessagesReader::tapbacks(std::int64_t chatRowID, std::int64_t sinceDate) {
    // Without the type column reactions can't be told from messages, and without the guid column
    // they have no target, so both are required.
    if (!schema_.message.contains("associated_message_type") ||
        !schema_.message.contains("associated_message_guid")) {
        return {};
    }
    // BETWEEN includes both of the TapbackFolder bounds.
    const std::string sql = messageSelect() + "\nWHERE j.chat_id = ? AND m.date >= ? AND " +
                            "m.associated_message_type BETWEEN " +
                            std::to_string(TapbackFolder::firstTapbackType) + " AND " +
                            std::to_string(TapbackFolder::lastTapbackType) + "\nORDER BY m.ROWID";
    std::vector<TapbackRow> tapbacks;
    for (MessageRow& message :
         readMessages(sql, {SQLiteValue::integer(chatRowID), SQLiteValue::integer(sinceDate)})) {
        if (!message.associatedMessageGUID) {
            continue;
        }
        TapbackRow tapback;
        tapback.rowID = message.rowID;
        tapback.associatedMessageGUID = std::move(*message.associatedMessageGUID);
        tapback.associatedMessageType = message.associatedMessageType;
        tapback.emoji = std::move(message.associatedMessageEmoji);
        // "me" and "unknown" are markers and not handles; messageItems tests for both words before
        // it looks up a name.
        tapback.sender =
            message.isFromMe ? std::string("me") : message.senderHandle.value_or("unknown");
        tapbacks.push_back(std::move(tapback));
    }
    return tapbacks;
}

std::map<std::int64_t, std::vector<AttachmentRow>> MessagesReader::attachments(
    const std::vector<std::int64_t>& messageRowIDs) {
    // Each column named directly in the SQL below must exist; the ones that go through
    // optionalColumn may be absent.
    if (messageRowIDs.empty() || !schema_.messageAttachmentJoin.contains("message_id") ||
        !schema_.attachment.contains("ROWID")) {
        return {};
    }
    const auto& table = schema_.attachment;
    const std::string sql =
        "SELECT maj.message_id, " + optionalColumn(table, "a", "transfer_name") + ", " +
        optionalColumn(table, "a", "filename") + ",\n  " + optionalColumn(table, "a", "mime_type") +
        ", " + optionalColumn(table, "a", "uti") + ", " + optionalColumn(table, "a", "guid") +
        "\nFROM message_attachment_join maj JOIN attachment a ON a.ROWID = "
        "maj.attachment_id\nWHERE maj.message_id IN (" +
        placeholders(messageRowIDs.size()) + ")\nORDER BY maj.message_id, a.ROWID";
    std::vector<SQLiteValue> parameters;
    for (std::int64_t rowID : messageRowIDs) {
        parameters.push_back(SQLiteValue::integer(rowID));
    }
    std::map<std::int64_t, std::vector<AttachmentRow>> grouped;
    connection_.forEachRow(sql, parameters, [&](const SQLiteRow& row) {
        AttachmentRow attachment = readAttachmentRow(row);
        // Messages without attachments get no entry in the map, so callers use find and treat a
        // miss as none.
        grouped[attachment.messageRowID].push_back(std::move(attachment));
    });
    return grouped;
}

std::vector<AttachmentWithMessage> MessagesReader::attachments(
    const std::vector<std::string>& guids) {
    if (guids.empty() || !schema_.attachment.contains("guid") ||
        !schema_.messageAttachmentJoin.contains("message_id")) {
        return {};
    }
    const auto& table = schema_.attachment;
    const std::string sql =
        "SELECT maj.message_id, " + optionalColumn(table, "a", "transfer_name") + ", " +
        optionalColumn(table, "a", "filename") + ",\n  " + optionalColumn(table, "a", "mime_type") +
        ", " + optionalColumn(table, "a", "uti") +
        ", a.guid, m.guid\nFROM attachment a JOIN message_attachment_join maj ON "
        "maj.attachment_id = a.ROWID JOIN message m ON m.ROWID = maj.message_id\nWHERE a.guid IN "
        "(" +
        placeholders(guids.size()) + ")";
    std::vector<SQLiteValue> parameters;
    for (const std::string& guid : guids) {
        parameters.push_back(SQLiteValue::text(guid));
    }
    // The joins give one entry per message that carries the attachment, so a guid can come back
    // more than once. An attachment joined to no message is not found.
    std::vector<AttachmentWithMessage> found;
    connection_.forEachRow(sql, parameters, [&](const SQLiteRow& row) {
        auto messageGUID = row.text(6);
        if (messageGUID) {
            found.push_back({readAttachmentRow(row), std::move(*messageGUID)});
        }
    });
    return found;
}

std::int64_t MessagesReader::maximumMessageRowID() {
    return firstInteger(connection_, "SELECT COALESCE(MAX(ROWID), 0) FROM message");
}

std::int64_t MessagesReader::messageCount() {
    return firstInteger(connection_, "SELECT COUNT(*) FROM message");
}

std::optional<std::string> MessagesReader::anyAttachmentPath() {
    if (!schema_.attachment.contains("filename")) {
        return std::nullopt;
    }
    // Twenty rows bound the number of file checks. The newest attachment whose file exists wins,
    // even when newer ones are missing on disk.
    const auto paths = connection_.rows(
        "SELECT filename FROM attachment WHERE filename IS NOT NULL ORDER BY ROWID DESC LIMIT 20",
        {}, [](const SQLiteRow& row) { return row.text(0); });
    for (const auto& path : paths) {
        if (path && files_.exists(*path)) {
            return *path;
        }
    }
    return std::nullopt;
}

}  // namespace orvell::messages

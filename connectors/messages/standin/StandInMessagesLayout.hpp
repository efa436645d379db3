#pragma once

// The layout of the Messages app's database as the connector reads it: the seven tables with the
// columns it names, unique guids, and indexes on message(date), message(handle_id) and
// chat_message_join(message_id), in a file in write-ahead-log mode. Options leave out columns or
// whole tables to stand in for other versions of the app.

#include <filesystem>
#include <set>
#include <string>

namespace orvell::messages {

class StandInDatabaseWriter;

struct StandInMessagesLayoutOptions {
    // "table.column" names to leave out, e.g. "message.attributedBody", "chat.style".
    std::set<std::string> leftOutColumns{};
    // Tables to leave out, e.g. "attachment", "message_attachment_join".
    std::set<std::string> leftOutTables{};
};

struct StandInMessagesLayout {
    // Creates the tables in a new file (and its folder); throws std::runtime_error on failure.
    static void create(const std::filesystem::path& file,
                       const StandInMessagesLayoutOptions& options = {});
    // Creates the tables through an open writer.
    static void create(StandInDatabaseWriter& writer,
                       const StandInMessagesLayoutOptions& options = {});
};

}  // namespace orvell::messages

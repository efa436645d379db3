/*
 * Builds the database schema from two constant lists, one of tables with their columns and one of
 * indexes, minus whatever the options leave out. The overload that takes a path makes the folder,
 * opens a writer and hands over to the one that takes a writer, which puts the SQL together and
 * runs it in one transaction. Tables come first and indexes second, as an index needs its table.
 * Nothing is created conditionally, so the database must not have these tables yet.
 */
#include "connectors/messages/standin/StandInMessagesLayout.hpp"

#include <utility>
#include <vector>

#include "connectors/messages/standin/StandInDatabaseWriter.hpp"

namespace orvell::messages {

namespace {

// The declaration is pasted into the SQL unchanged, with type, default and constraints.
struct Column {
    const char* name;
    const char* declaration;
};

// Column order here is the column order in the created table.
struct Table {
    const char* name;
    std::vector<Column> columns;
};

// Built on the first call and kept until the program ends, so the reference stays valid.
// AUTOINCREMENT keeps the row number of a deleted row from being used again. The REFERENCES
// clauses do not stop a referenced table from being left out, since SQLite does not look for it
// when it creates the referring table.
const std::vector<Table>& tables() {
    static const std::vector<Table> all{
        {"handle",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE"},
          {"id", "TEXT NOT NULL"},
          {"country", "TEXT"},
          {"service", "TEXT NOT NULL DEFAULT ''"},
          {"uncanonicalized_id", "TEXT"}}},
        {"chat",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"guid", "TEXT UNIQUE NOT NULL"},
          {"style", "INTEGER"},
          {"state", "INTEGER"},
          {"chat_identifier", "TEXT"},
          {"service_name", "TEXT"},
          {"display_name", "TEXT"},
          {"is_archived", "INTEGER DEFAULT 0"}}},
        {"message",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"guid", "TEXT UNIQUE NOT NULL"},
          {"text", "TEXT"},
          {"attributedBody", "BLOB"},
          {"handle_id", "INTEGER DEFAULT 0"},
          {"service", "TEXT"},
          {"date", "INTEGER"},
          {"date_read", "INTEGER"},
          {"date_delivered", "INTEGER"},
          {"date_edited", "INTEGER DEFAULT 0"},
          {"date_retracted", "INTEGER DEFAULT 0"},
          {"is_from_me", "INTEGER DEFAULT 0"},
          {"is_delivered", "INTEGER DEFAULT 0"},
          {"is_read", "INTEGER DEFAULT 0"},
          {"associated_message_type", "INTEGER DEFAULT 0"},
          {"associated_message_guid", "TEXT"},
          {"associated_message_emoji", "TEXT"},
          {"thread_originator_guid", "TEXT"},
          {"item_type", "INTEGER DEFAULT 0"},
          {"cache_has_attachments", "INTEGER DEFAULT 0"}}},
        {"attachment",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"guid", "TEXT UNIQUE NOT NULL"},
          {"created_date", "INTEGER DEFAULT 0"},
          {"filename", "TEXT"},
          {"uti", "TEXT"},
          {"mime_type", "TEXT"},
          {"transfer_name", "TEXT"},
          {"total_bytes", "INTEGER DEFAULT 0"}}},
        {"chat_message_join",
         {{"chat_id", "INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE"},
          {"message_id", "INTEGER REFERENCES message (ROWID) ON DELETE CASCADE"},
          {"message_date", "INTEGER DEFAULT 0"}}},
        {"chat_handle_join",
         {{"chat_id", "INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE"},
          {"handle_id", "INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE"}}},
        {"message_attachment_join",
         {{"message_id", "INTEGER REFERENCES message (ROWID) ON DELETE CASCADE"},
          {"attachment_id", "INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE"}}},
    };
    return all;
}

// The names in columns must match those in tables(); they are also looked up in the options to
// decide whether the index can be made.
struct Index {
    const char* name;
    const char* table;
    std::vector<const char*> columns;
    bool unique;
};

// The unique indexes are rules for the data as well: a chat links a message or a handle only once,
// and one id may have several handles as long as their services differ.
const std::vector<Index>& indexes() {
    static const std::vector<Index> all{
        {"message_idx_date", "message", {"date"}, false},
        {"message_idx_handle", "message", {"handle_id"}, false},
        {"chat_message_join_idx_message_id", "chat_message_join", {"message_id"}, false},
        {"chat_message_join_unique", "chat_message_join", {"chat_id", "message_id"}, true},
        {"chat_handle_join_unique", "chat_handle_join", {"chat_id", "handle_id"}, true},
        {"message_attachment_join_unique",
         "message_attachment_join",
         {"message_id", "attachment_id"},
         true},
        {"handle_unique", "handle", {"id", "service"}, true},
    };
    return all;
}

}  // namespace

void StandInMessagesLayout::create(const std::filesystem::path& file,
                                   const StandInMessagesLayoutOptions& options) {
    // A bare file name has no parent, and create_directories fails on an empty path.
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path());
    }
    StandInDatabaseWriter writer(file);
    create(writer, options);
}

void StandInMessagesLayout::create(StandInDatabaseWriter& writer,
                                   const StandInMessagesLayoutOptions& options) {
    // This has to come before BEGIN, as SQLite cannot switch to WAL inside a transaction. The mode
    // is stored in the file, so later connections get it too.
    writer.execute("PRAGMA journal_mode = WAL");
    // The table test matters for the indexes, whose table may be missing altogether; the table
    // loop has already skipped such tables.
    const auto kept = [&](const std::string& table, const std::string& column) {
        return !options.leftOutTables.contains(table) &&
               !options.leftOutColumns.contains(table + "." + column);
    };
    // SQLite creates tables transactionally, so other connections see the whole layout or none of
    // it.
    writer.execute("BEGIN");
    for (const Table& table : tables()) {
        if (options.leftOutTables.contains(table.name)) {
            continue;
        }
        std::string sql = std::string("CREATE TABLE ") + table.name + " (";
        bool first = true;
        for (const Column& column : table.columns) {
            if (!kept(table.name, column.name)) {
                continue;
            }
            sql += first ? "" : ", ";
            sql += std::string(column.name) + " " + column.declaration;
            first = false;
        }
        // SQLite has no tables without columns. With both columns of chat_handle_join left out,
        // the table is still made, as "chat_handle_join (unused INTEGER)".
        if (first) {
            sql += "unused INTEGER";
        }
        writer.execute(sql + ")");
    }
    for (const Index& index : indexes()) {
        std::string columns;
        bool complete = true;
        for (const char* column : index.columns) {
            // One missing column drops the whole index, because CREATE INDEX would fail on it:
            // without "message.date" there is no message_idx_date, while message_idx_handle is
            // still made.
            complete = complete && kept(index.table, column);
            columns += (columns.empty() ? "" : ", ") + std::string(column);
        }
        if (complete) {
            writer.execute(std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                           index.name + " ON " + index.table + " (" + columns + ")");
        }
    }
    writer.execute("COMMIT");
}

}  // namespace orvell::messages

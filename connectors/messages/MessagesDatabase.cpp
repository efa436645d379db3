/*
 * Gives the out-of-line parts of the database's location: the log's path is built from the
 * database's, and the layout is read over a connection of its own.
 */
#include "connectors/messages/MessagesDatabase.hpp"

namespace orvell::messages {

MessagesDatabase::MessagesDatabase(std::filesystem::path file, std::filesystem::path home)
    : url_(std::move(file)), home_(std::move(home)) {}

std::filesystem::path MessagesDatabase::defaultURL(const std::filesystem::path& home) {
    return home / "Library/Messages/chat.db";
}

std::filesystem::path MessagesDatabase::walURL() const {
    std::filesystem::path wal = url_;
    // Appends to the file name without a separator: "chat.db" becomes "chat.db-wal".
    wal += "-wal";
    return wal;
}

MessagesSchema MessagesDatabase::schema() const {
    SQLiteReadOnlyConnection connection(url_);
    return connection.readTransaction([&] { return MessagesSchema::read(connection); });
}

}  // namespace orvell::messages

#pragma once

// Where the Messages database is and how one read of it runs: a fresh read-only connection, one
// read transaction, the layout check, then the caller's body with a MessagesReader. No connection
// outlives a read, so each read sees the file as it is at that moment. Holds no state beyond its
// paths; usable from any thread.

#include <filesystem>
#include <type_traits>
#include <utility>

#include "connectors/messages/AttachmentFiles.hpp"
#include "connectors/messages/MessagesReader.hpp"
#include "connectors/messages/MessagesSchema.hpp"
#include "connectors/messages/SQLiteReadOnlyConnection.hpp"

namespace orvell::messages {

class MessagesDatabase {
public:
    // `file` is the database; `home` is the folder that a stored "~/" stands for.
    MessagesDatabase(std::filesystem::path file, std::filesystem::path home);

    // <home>/Library/Messages/chat.db
    static std::filesystem::path defaultURL(const std::filesystem::path& home);

    const std::filesystem::path& url() const { return url_; }
    // The write-ahead log beside the file ("chat.db-wal").
    std::filesystem::path walURL() const;
    const std::filesystem::path& home() const { return home_; }
    AttachmentFiles attachmentFiles() const { return AttachmentFiles(url_, home_); }

    // Runs `body(MessagesReader&)` in one read and gives its value. Throws SQLiteError,
    // MessagesDatabaseError when required columns are missing (then no query of the read runs),
    // or what the body throws.
    template <class Body>
    auto read(Body&& body) const -> std::invoke_result_t<Body&, MessagesReader&> {
        SQLiteReadOnlyConnection connection(url_);
        return connection.readTransaction([&]() -> std::invoke_result_t<Body&, MessagesReader&> {
            MessagesSchema schema = MessagesSchema::read(connection);
            auto missing = schema.missingRequiredColumns();
            if (!missing.empty()) {
                throw MessagesDatabaseError(std::move(missing));
            }
            MessagesReader reader(connection, std::move(schema), attachmentFiles());
            return body(reader);
        });
    }

    // The layout alone, without the required-column check.
    MessagesSchema schema() const;

private:
    std::filesystem::path url_;
    std::filesystem::path home_;
};

}  // namespace orvell::messages

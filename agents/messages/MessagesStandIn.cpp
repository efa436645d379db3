/*
 * Creates, fills and lists a chat database whose path is derived from a home folder. A new file
 * gets its layout once and can be seeded with sample messages through receiveIn, the same step
 * that receive uses, so sample rows and later ones have the same shape. Within one transaction
 * that step finds or adds the sender and the chat, then adds the message and links it to the chat.
 * The counts that chats answers come from those links. Both receive and chats need the file to be
 * there already and throw instead of making one.
 */
#include "agents/messages/MessagesStandIn.hpp"

#include <optional>
#include <stdexcept>

#include "connectors/messages/AppleDate.hpp"
#include "connectors/messages/MessagesDatabase.hpp"
#include "connectors/messages/standin/StandInAttributedBody.hpp"
#include "connectors/messages/standin/StandInDatabaseWriter.hpp"
#include "connectors/messages/standin/StandInMessagesLayout.hpp"
#include "platform/crypto/UUID.hpp"
#include "platform/files/ApplicationSupport.hpp"

namespace orvell {

namespace {

using messages::StandInDatabaseWriter;
using messages::StandInValue;

// Reads the first column of the first row. No rows, an empty row and a value that is not an
// integer all give nullopt, so a caller can treat them alike as "not found".
std::optional<std::int64_t> firstInteger(const std::vector<std::vector<StandInValue>>& rows) {
    if (rows.empty() || rows.front().empty()) {
        return std::nullopt;
    }
    if (const auto* number = std::get_if<std::int64_t>(&rows.front().front())) {
        return *number;
    }
    return std::nullopt;
}

// A value that holds something other than text becomes an empty string instead of an error.
std::string textOf(const StandInValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    return text ? *text : std::string();
}

// Runs `body` in one write transaction, rolled back when it throws.
template <class Body>
auto inTransaction(StandInDatabaseWriter& db, Body body) {
    // IMMEDIATE takes SQLite's write lock before `body` does its lookups. Otherwise another writer
    // could add the same handle or chat between the SELECT that misses it and the INSERT that
    // follows.
    db.execute("BEGIN IMMEDIATE");
    try {
        auto result = body();
        db.execute("COMMIT");
        return result;
    } catch (...) {
        // This is also reached when COMMIT itself fails. An error from ROLLBACK is swallowed so
        // that the caller gets the first exception, which tells what went wrong.
        try {
            db.execute("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

std::string receiveIn(StandInDatabaseWriter& db, const std::string& handle, const std::string& text,
                      std::chrono::system_clock::time_point now) {
    const std::string service = "iMessage";
    return inTransaction(db, [&] {
        // SQLite numbers rows from 1 when it picks the ROWID itself, so 0 can stand for "no such
        // handle" here and for the chat below.
        const std::int64_t handleRow =
            firstInteger(db.query("SELECT ROWID FROM handle WHERE id = ? AND service = ?",
                                  {handle, service}))
                .value_or(0);
        const std::int64_t from =
            handleRow != 0
                ? handleRow
                : db.run("INSERT INTO handle (id, service, uncanonicalized_id) VALUES (?, ?, ?)",
                         {handle, service, handle});
        // The guid is built from the handle alone, so the same spelling leads back to the same
        // chat: "+15550100" gives "iMessage;-;+15550100". A handle spelled differently gets a chat
        // of its own.
        const std::string chatGUID = service + ";-;" + handle;
        std::int64_t chat =
            firstInteger(db.query("SELECT ROWID FROM chat WHERE guid = ?", {chatGUID})).value_or(0);
        if (chat == 0) {
            chat = db.run(
                "INSERT INTO chat (guid, style, chat_identifier, service_name) VALUES (?, ?, ?, ?)",
                {chatGUID, std::int64_t{45}, handle, service});
            // Handle and chat are linked just once, when the chat is made; later messages reuse
            // the link.
            db.run("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)", {chat, from});
        }
        // One converted value goes into the message's date, its date_delivered and the join row's
        // message_date, so the three agree.
        const std::int64_t date = messages::AppleDate::databaseValueFromMilliseconds(
            messages::AppleDate::millisecondsOf(now));
        const std::string guid = UUID::random().uppercaseString();
        // The seven placeholders are bound in column order; the literals after them store the
        // message as not from me, delivered and unread. The text is written twice, as plain text
        // and as an encoded body, and both must come from the same string.
        const std::int64_t message = db.run(
            "INSERT INTO message (guid, text, attributedBody, handle_id, service, date, "
            "date_delivered, is_from_me, is_delivered, is_read) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, 0, 1, 0)",
            {guid, text, messages::StandInAttributedBody::body(text), from, service, date, date});
        // Without this row the message would belong to no chat, and chats would not count it.
        db.run("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)",
               {chat, message, date});
        return guid;
    });
}

}  // namespace

std::filesystem::path MessagesStandIn::home() {
    return applicationSupportFolder() / "Orvell Stand-ins" / "Messages";
}

std::filesystem::path MessagesStandIn::databaseFile(const std::filesystem::path& home) {
    return messages::MessagesDatabase::defaultURL(home);
}

bool MessagesStandIn::create(const std::filesystem::path& home, bool sample,
                             std::chrono::system_clock::time_point now) {
    const std::filesystem::path file = databaseFile(home);
    std::error_code error;
    // With an error code the check does not throw. Anything at that path, even a folder, counts as
    // there; a check that fails reads as absent, and the steps below then meet the problem.
    if (std::filesystem::exists(file, error)) {
        return false;
    }
    // One call makes the database's folder along with its Attachments folder, so it has to come
    // before the layout is written. A failure throws filesystem_error, which is a
    // std::runtime_error.
    std::filesystem::create_directories(file.parent_path() / "Attachments");
    messages::StandInMessagesLayout::create(file);
    if (sample) {
        StandInDatabaseWriter db(file);
        using std::chrono::minutes;
        // The samples run from oldest to newest, so ROWID order matches date order. The first two
        // share a handle, which makes four messages in three chats.
        receiveIn(db, "+15550100", "Are we still on for lunch tomorrow?", now - minutes(90));
        receiveIn(db, "+15550100", "I can book the table for one o'clock.", now - minutes(80));
        receiveIn(db, "ada@example.com", "The draft is in your inbox.", now - minutes(45));
        receiveIn(db, "+15550199", "Your parcel arrives today.", now - minutes(5));
    }
    return true;
}

std::string MessagesStandIn::receive(const std::filesystem::path& home, const std::string& handle,
                                     const std::string& text,
                                     std::chrono::system_clock::time_point now) {
    const std::filesystem::path file = databaseFile(home);
    std::error_code error;
    // A missing file, a folder at that path and a failed check all end in the same exception,
    // before a connection is opened.
    if (!std::filesystem::is_regular_file(file, error)) {
        throw std::runtime_error("There is no stand-in Messages database; make one with create.");
    }
    StandInDatabaseWriter db(file);
    return receiveIn(db, handle, text, now);
}

std::vector<MessagesStandIn::Chat> MessagesStandIn::chats(const std::filesystem::path& home) {
    const std::filesystem::path file = databaseFile(home);
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        throw std::runtime_error("There is no stand-in Messages database; make one with create.");
    }
    StandInDatabaseWriter db(file);
    std::vector<Chat> chats;
    // Counting in a subquery keeps a chat without messages in the list, with a count of 0; an
    // inner join would drop it. COALESCE turns a NULL name or identifier into empty text.
    for (const auto& row :
         db.query("SELECT chat.guid, COALESCE(chat.display_name, ''), "
                  "COALESCE(chat.chat_identifier, ''), "
                  "(SELECT COUNT(*) FROM chat_message_join WHERE chat_id = chat.ROWID) "
                  "FROM chat ORDER BY chat.ROWID")) {
        if (row.size() < 4) {
            continue;
        }
        Chat chat;
        chat.guid = textOf(row[0]);
        // receiveIn sets no display name, so a chat it made is listed by its identifier, such as
        // "+15550100".
        chat.name = textOf(row[1]).empty() ? textOf(row[2]) : textOf(row[1]);
        if (const auto* count = std::get_if<std::int64_t>(&row[3])) {
            chat.messages = *count;
        }
        chats.push_back(std::move(chat));
    }
    return chats;
}

}  // namespace orvell

#pragma once

// The stand-in of the Messages app's data on a computer without it: its home under the data home
// ("Orvell Stand-ins/Messages"), with the database at Library/Messages/chat.db in the layout the
// connector reads. The person trying Orvell makes it, lets people write to them and looks at the
// chats; each change is one transaction on a read-write connection of its own, which waits while
// another writer (the stand-in Messages app sending for the agent) holds the database.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvell {

struct MessagesStandIn {
    // $XDG_DATA_HOME/Orvell Stand-ins/Messages.
    static std::filesystem::path home();
    static std::filesystem::path databaseFile(const std::filesystem::path& home);

    // Makes an empty database (with `sample`, a few chats with messages); false when one is
    // there already, which is left as it is. Throws std::runtime_error when it can't be written.
    static bool create(const std::filesystem::path& home, bool sample,
                       std::chrono::system_clock::time_point now);

    // A message from `handle` (a phone number or an e-mail address) in the direct iMessage chat
    // with it, made when missing, dated `now`; answers the message's guid. Throws
    // std::runtime_error when the database can't be written.
    static std::string receive(const std::filesystem::path& home, const std::string& handle,
                               const std::string& text, std::chrono::system_clock::time_point now);

    struct Chat {
        std::string guid;
        std::string name;  // the display name, else the chat identifier
        std::int64_t messages = 0;
    };
    // Every chat, in ROWID order.
    static std::vector<Chat> chats(const std::filesystem::path& home);
};

}  // namespace orvell

#pragma once

// A Messages database for tests, at <home>/Library/Messages/chat.db with attachment files under
// Attachments/ beside it, written through its own read-write connection in the stand-in layout.
// Rows are added one at a time (columns the layout left out are skipped), as a realistic sample,
// or in bulk by generate().

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "connectors/messages/MessagesDatabase.hpp"
#include "connectors/messages/standin/StandInDatabaseWriter.hpp"
#include "connectors/messages/standin/StandInMessagesLayout.hpp"
#include "platform/crypto/Bytes.hpp"

namespace orvell::testing {

struct FixtureChat {
    std::string guid{};
    std::optional<std::int64_t> style = 45;
    std::optional<std::string> displayName{};
    std::optional<std::string> serviceName = "iMessage";
    std::optional<std::string> chatIdentifier{};
    // Handle ROWIDs.
    std::vector<std::int64_t> participants{};
};

struct FixtureMessage {
    std::string guid{};
    std::optional<std::string> text{};
    std::optional<Bytes> attributedBody{};
    // A handle ROWID; 0 is none.
    std::int64_t handle = 0;
    std::optional<std::string> service = "iMessage";
    std::optional<std::int64_t> date{};
    std::optional<std::int64_t> dateEdited{};
    std::optional<std::int64_t> dateRetracted{};
    bool isFromMe = false;
    bool isDelivered = true;
    std::optional<std::int64_t> associatedMessageType{};
    std::optional<std::string> associatedMessageGUID{};
    std::optional<std::string> associatedMessageEmoji{};
    std::optional<std::string> threadOriginatorGUID{};
    std::int64_t itemType = 0;
    bool hasAttachments = false;
    // Chat ROWIDs the message is joined to (none, one or several).
    std::vector<std::int64_t> chats{};
};

struct FixtureAttachment {
    std::int64_t message = 0;
    std::string guid{};
    // The stored path; with `content`, the file is written there ("~/" taken from the home).
    std::optional<std::string> filename{};
    std::optional<std::string> mimeType{};
    std::optional<std::string> uti{};
    std::optional<std::string> transferName{};
    std::optional<std::string> content{};
};

// What writeSample() wrote that tests look up.
struct MessagesSample {
    std::int64_t directChat = 0;    // one iMessage person, style 45
    std::int64_t namedGroup = 0;    // style 43, display name
    std::int64_t unnamedGroup = 0;  // style 43, no name, SMS
    std::int64_t rcsChat = 0;       // RCS, a short code
    std::int64_t serviceless = 0;   // no service name
    std::int64_t messageInTwoChats = 0;
    std::int64_t orphanMessage = 0;  // no chat link
    std::string photoGUID;           // attachment on disk
    std::string cloudPhotoGUID;      // attachment not on disk
    std::int64_t messageCount = 0;
    std::int64_t contentCount = 0;  // messages that are content, counted once per chat link
};

class MessagesFixture {
public:
    // Creates the database (and its folders) under `home`.
    explicit MessagesFixture(std::filesystem::path home,
                             messages::StandInMessagesLayoutOptions options = {});

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path databaseFile() const;
    std::filesystem::path attachmentsFolder() const;
    messages::MessagesDatabase database() const;
    messages::StandInDatabaseWriter& writer() { return writer_; }

    std::int64_t handle(const std::string& id, const std::string& service = "iMessage");
    std::int64_t chat(const FixtureChat& chat);
    std::int64_t message(const FixtureMessage& message);
    std::int64_t attachment(const FixtureAttachment& attachment);

    // Direct and group chats over every service, handles in several notations, texts in the
    // column and in bodies, edits, unsent messages, replies, reactions, system items, rows
    // without a chat or in two chats, dates in seconds and nanoseconds, and photo, video,
    // voice-memo and PDF attachments on disk or not.
    MessagesSample writeSample();

    // A deterministic database of `messageCount` messages (skewed chat sizes, reactions,
    // attachments) under `home`.
    static void generate(const std::filesystem::path& home, std::int64_t messageCount = 1'000'000,
                         std::uint64_t seed = 1);

private:
    std::int64_t insert(const std::string& table,
                        const std::vector<std::pair<std::string, messages::StandInValue>>& values);

    std::filesystem::path home_;
    messages::StandInMessagesLayoutOptions options_;
    messages::StandInDatabaseWriter writer_;
};

}  // namespace orvell::testing

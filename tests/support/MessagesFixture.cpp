/*
 * Builds a Messages database on disk by turning plain structs into parameterized INSERT
 * statements, and writes attachment files beside it. Rows depend on each other through row ids:
 * handles come first, then the chats that list them, then messages that point at both, then
 * attachments that point at a message. The row inserts go through one helper, which drops the
 * tables and columns the layout options leave out, so the same calls work against reduced layouts.
 * The sample writer chains these calls inside one transaction and returns the ids and counts it
 * gathered on the way; the bulk path builds an empty database and hands its writer to a generator.
 */
#include "tests/support/MessagesFixture.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "connectors/messages/standin/StandInAttributedBody.hpp"
#include "connectors/messages/standin/StandInMessagesGenerator.hpp"

namespace orvell::testing {

using messages::StandInValue;

namespace {

// Asking MessagesDatabase for the location keeps the fixture writing to the same path that a
// default reader of this home would open.
std::filesystem::path databaseUnder(const std::filesystem::path& home) {
    return messages::MessagesDatabase::defaultURL(home);
}

// Runs inside the constructor's initializer list, because the folders have to exist before the
// writer is given the file. Creating Attachments also creates its parent, the folder of the
// database itself, and folders that already exist are left as they are.
std::filesystem::path preparedDatabase(const std::filesystem::path& home) {
    const std::filesystem::path file = databaseUnder(home);
    std::filesystem::create_directories(file.parent_path() / "Attachments");
    return file;
}

// These overloads turn an empty optional into a default StandInValue rather than an empty text, a
// zero or empty bytes, so a test can tell an absent column value from an empty one.
StandInValue value(const std::optional<std::string>& text) {
    return text ? StandInValue(*text) : StandInValue();
}
StandInValue value(const std::optional<std::int64_t>& number) {
    return number ? StandInValue(*number) : StandInValue();
}
StandInValue value(const std::optional<Bytes>& bytes) {
    return bytes ? StandInValue(*bytes) : StandInValue();
}
// Goes through a 64-bit integer so that a bool is stored as the number 1 or 0.
StandInValue flag(bool on) {
    return StandInValue(std::int64_t{on ? 1 : 0});
}

// 2023-11-14 in nanoseconds since 2001, and the same day in seconds.
constexpr std::int64_t nanosecondBase = 721'700'000'000'000'000;
constexpr std::int64_t secondBase = 400'000'000;
// The step between sample messages, in the nanosecond unit of nanosecondBase; it must not be added
// to dates kept in seconds.
constexpr std::int64_t minute = 60'000'000'000;

}  // namespace

// The member order matters: home_ is declared before writer_, so preparedDatabase(home_) sees the
// finished path. The parameter home has been moved from by then and must not be used here.
MessagesFixture::MessagesFixture(std::filesystem::path home,
                                 messages::StandInMessagesLayoutOptions options)
    : home_(std::move(home)), options_(std::move(options)), writer_(preparedDatabase(home_)) {
    // The tables are created from the same options_ that insert() consults later, so what the
    // layout omits and what the inserts skip stay in step.
    messages::StandInMessagesLayout::create(writer_, options_);
}

std::filesystem::path MessagesFixture::databaseFile() const {
    return databaseUnder(home_);
}

std::filesystem::path MessagesFixture::attachmentsFolder() const {
    return databaseFile().parent_path() / "Attachments";
}

// Each call builds a new MessagesDatabase over the file, apart from the writer. Rows in a
// transaction that the writer has not committed yet are not visible to another connection.
messages::MessagesDatabase MessagesFixture::database() const {
    return messages::MessagesDatabase(databaseFile(), home_);
}

// Returns what the writer reports for the statement, which callers use as the new row's id, or 0
// when the table is left out. Values are bound as parameters, but table and column names are
// pasted into the SQL, so they must be fixed names from code and not test data.
std::int64_t MessagesFixture::insert(
    const std::string& table, const std::vector<std::pair<std::string, StandInValue>>& values) {
    if (options_.leftOutTables.contains(table)) {
        return 0;
    }
    std::string names;
    std::string marks;
    std::vector<StandInValue> kept;
    for (const auto& [name, value] : values) {
        // Left-out columns are keyed as table and column joined by a dot, such as
        // "message.date_edited". A skipped column must drop its name, its mark and its value
        // together, or the later values would bind to the wrong columns. With
        // "handle.uncanonicalized_id" left out, handle() produces INSERT INTO handle (id, service)
        // VALUES (?, ?) and two values.
        if (options_.leftOutColumns.contains(table + "." + name)) {
            continue;
        }
        names += (names.empty() ? "" : ", ") + name;
        marks += marks.empty() ? "?" : ", ?";
        kept.push_back(value);
    }
    return writer_.run("INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")", kept);
}

// The id is stored unchanged in both id columns, so the notation a test passes in is exactly what
// a reader finds. The result is the number to put in FixtureChat::participants and
// FixtureMessage::handle.
std::int64_t MessagesFixture::handle(const std::string& id, const std::string& service) {
    return insert("handle", {{"id", id}, {"service", service}, {"uncanonicalized_id", id}});
}

std::int64_t MessagesFixture::chat(const FixtureChat& chat) {
    const std::int64_t rowID = insert("chat", {{"guid", chat.guid},
                                               {"style", value(chat.style)},
                                               {"display_name", value(chat.displayName)},
                                               {"service_name", value(chat.serviceName)},
                                               {"chat_identifier", value(chat.chatIdentifier)}});
    // One link row per listed participant, without removing duplicates. These rows need the chat's
    // row id, so the chat is inserted first.
    for (std::int64_t participant : chat.participants) {
        insert("chat_handle_join", {{"chat_id", rowID}, {"handle_id", participant}});
    }
    return rowID;
}

// Writes the row exactly as described: an empty guid or date is not filled in here, unlike in
// writeSample(), whose local add does that before calling this.
std::int64_t MessagesFixture::message(const FixtureMessage& message) {
    const std::int64_t rowID =
        insert("message", {{"guid", message.guid},
                           {"text", value(message.text)},
                           {"attributedBody", value(message.attributedBody)},
                           {"handle_id", message.handle},
                           {"service", value(message.service)},
                           {"date", value(message.date)},
                           {"date_edited", value(message.dateEdited)},
                           {"date_retracted", value(message.dateRetracted)},
                           {"is_from_me", flag(message.isFromMe)},
                           {"is_delivered", flag(message.isDelivered)},
                           {"associated_message_type", value(message.associatedMessageType)},
                           {"associated_message_guid", value(message.associatedMessageGUID)},
                           {"associated_message_emoji", value(message.associatedMessageEmoji)},
                           {"thread_originator_guid", value(message.threadOriginatorGUID)},
                           {"item_type", message.itemType},
                           {"cache_has_attachments", flag(message.hasAttachments)}});
    // The message's date is repeated in each link row and has to equal the one in the message row;
    // an empty date is passed as absent in both. A message with two chats gets one message row and
    // two link rows, and one with no chats gets no link at all.
    for (std::int64_t chat : message.chats) {
        insert("chat_message_join",
               {{"chat_id", chat}, {"message_id", rowID}, {"message_date", value(message.date)}});
    }
    return rowID;
}

std::int64_t MessagesFixture::attachment(const FixtureAttachment& attachment) {
    const std::int64_t rowID =
        insert("attachment", {{"guid", attachment.guid},
                              {"filename", value(attachment.filename)},
                              {"mime_type", value(attachment.mimeType)},
                              {"uti", value(attachment.uti)},
                              {"transfer_name", value(attachment.transferName)}});
    insert("message_attachment_join",
           {{"message_id", attachment.message}, {"attachment_id", rowID}});
    // A file appears only when both content and path are given. Content that is present but empty
    // still creates an empty file, while absent content leaves a row whose file is not on disk.
    if (attachment.content && attachment.filename) {
        std::filesystem::path path = *attachment.filename;
        // The row keeps the "~/" form; only the file written here is resolved against the
        // fixture's home. Both characters are cut off, because joining a path that begins with a
        // slash would discard home_. With home /tmp/h, "~/a/b.pdf" is written to /tmp/h/a/b.pdf.
        // Other paths are used as given, so an absolute one can land outside the home.
        if (attachment.filename->starts_with("~/")) {
            path = home_ / attachment.filename->substr(2);
        }
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << *attachment.content;
    }
    return rowID;
}

MessagesSample MessagesFixture::writeSample() {
    using messages::StandInAttributedBody;
    MessagesSample sample;
    // Groups all the sample rows into one commit. Transactions opened with BEGIN do not nest, so
    // the caller must not have one open on writer().
    writer_.execute("BEGIN");

    const std::int64_t alice = handle("+15551234567");
    const std::int64_t bob = handle("bob@example.com");
    const std::int64_t carol = handle("(555) 987-6543", "SMS");
    const std::int64_t dave = handle("555.222.3333", "SMS");
    const std::int64_t shortCode = handle("72345", "RCS");
    const std::int64_t erin = handle("+44 20 7946 0958");

    sample.directChat = chat({.guid = "iMessage;-;+15551234567",
                              .chatIdentifier = "+15551234567",
                              .participants = {alice}});
    sample.namedGroup = chat({.guid = "iMessage;+;chat100001",
                              .style = 43,
                              .displayName = "Climbing crew",
                              .chatIdentifier = "chat100001",
                              .participants = {alice, bob, erin}});
    sample.unnamedGroup = chat({.guid = "SMS;+;chat200002",
                                .style = 43,
                                .serviceName = "SMS",
                                .chatIdentifier = "chat200002",
                                .participants = {carol, dave}});
    sample.rcsChat = chat({.guid = "RCS;-;72345",
                           .serviceName = "RCS",
                           .chatIdentifier = "72345",
                           .participants = {shortCode}});
    // Style and service are cleared explicitly because FixtureChat would otherwise fill in 45 and
    // "iMessage".
    sample.serviceless = chat({.guid = "any;-;bob@example.com",
                               .style = std::nullopt,
                               .serviceName = std::nullopt,
                               .participants = {bob}});

    std::int64_t date = nanosecondBase;
    int serial = 0;
    // Takes the message by value so it can fill in gaps. The serial also advances for messages
    // with their own guid, so the second message, the first without one, becomes SAMPLE-2. The
    // clock moves one minute only when no date was given; an explicit date leaves it alone.
    const auto add = [&](FixtureMessage message) {
        ++serial;
        if (message.guid.empty()) {
            message.guid = "SAMPLE-" + std::to_string(serial);
        }
        if (!message.date) {
            date += minute;
            message.date = date;
        }
        // Reactions and system items count as messages but not as content. The full sample has 22
        // messages; three reactions and one system item leave 18, and TWO-CHATS counts once per
        // chat, so contentCount ends at 19. ORPHAN has no chat and still counts once.
        const bool content =
            message.associatedMessageType.value_or(0) == 0 && message.itemType == 0;
        if (content) {
            sample.contentCount +=
                message.chats.empty() ? 1 : static_cast<std::int64_t>(message.chats.size());
        }
        ++sample.messageCount;
        return this->message(message);
    };

    // Direct chat: old rows with dates in seconds, then text in the column, the body or both.
    add({.guid = "OLD-SECONDS",
         .text = "From the old days",
         .handle = alice,
         .date = secondBase,
         .chats = {sample.directChat}});
    add({.text = "Are you around?", .handle = alice, .chats = {sample.directChat}});
    add({.attributedBody = StandInAttributedBody::body("Only in the body"),
         .isFromMe = true,
         .chats = {sample.directChat}});
    // The two texts differ on purpose of telling them apart: a test can see which source a reader
    // took.
    add({.guid = "BOTH",
         .text = "column text",
         .attributedBody = StandInAttributedBody::body("body text"),
         .handle = alice,
         .chats = {sample.directChat}});
    // Shared by the message, the reply and the first reaction, so that both references resolve to
    // this guid.
    const std::string edited = "EDITED";
    add({.guid = edited,
         .attributedBody = StandInAttributedBody::body("See you at 7 (edited)"),
         .dateEdited = date + 2 * minute,
         .isFromMe = true,
         .chats = {sample.directChat}});
    add({.guid = "UNSENT",
         .dateRetracted = date + 3 * minute,
         .isFromMe = true,
         .chats = {sample.directChat}});
    add({.guid = "REPLY",
         .text = "Sounds good",
         .handle = alice,
         .threadOriginatorGUID = edited,
         .chats = {sample.directChat}});
    // Reactions: a prefixed part guid, a "bp:" guid and a bare guid.
    add({.handle = alice,
         .associatedMessageType = 2000,
         .associatedMessageGUID = "p:0/" + edited,
         .chats = {sample.directChat}});
    add({.isFromMe = true,
         .associatedMessageType = 2003,
         .associatedMessageGUID = "bp:REPLY",
         .chats = {sample.directChat}});
    add({.handle = alice,
         .associatedMessageType = 2006,
         .associatedMessageGUID = "BOTH",
         .associatedMessageEmoji = "\xF0\x9F\x8E\x89",
         .chats = {sample.directChat}});

    // Group chats: a system item (a rename), photos and a message in two chats.
    add({.isFromMe = true, .itemType = 2, .chats = {sample.namedGroup}});
    add({.text = "Who's in for Saturday?", .handle = bob, .chats = {sample.namedGroup}});
    const std::int64_t photoMessage =
        add({.guid = "PHOTO-MESSAGE",
             .attributedBody = StandInAttributedBody::body("\xEF\xBF\xBC"),
             .handle = erin,
             .hasAttachments = true,
             .chats = {sample.namedGroup}});
    sample.photoGUID = "AT-PHOTO";
    attachment({.message = photoMessage,
                .guid = sample.photoGUID,
                .filename = "~/Library/Messages/Attachments/ab/11/AT-PHOTO/IMG_0001.jpeg",
                .mimeType = "image/jpeg",
                .uti = "public.jpeg",
                .transferName = "IMG_0001.jpeg",
                .content = std::string("\xFF\xD8\xFF\xE0 stand-in photo \xFF\xD9")});
    sample.cloudPhotoGUID = "AT-CLOUD";
    // No content is given, so the row exists without a file, on the same message as the photo that
    // is on disk.
    attachment({.message = photoMessage,
                .guid = sample.cloudPhotoGUID,
                .filename = "~/Library/Messages/Attachments/cd/12/AT-CLOUD/IMG_0002.heic",
                .mimeType = "image/heic",
                .uti = "public.heic",
                .transferName = "IMG_0002.heic"});
    const std::int64_t videoMessage = add({.guid = "VIDEO-MESSAGE",
                                           .text = "\xEF\xBF\xBC clip",
                                           .isFromMe = true,
                                           .hasAttachments = true,
                                           .chats = {sample.namedGroup}});
    attachment({.message = videoMessage,
                .guid = "AT-VIDEO",
                .filename = "~/Library/Messages/Attachments/ef/13/AT-VIDEO/clip.mov",
                .mimeType = "video/quicktime",
                .uti = "com.apple.quicktime-movie",
                .transferName = "clip.mov",
                .content = std::string("stand-in video")});
    sample.messageInTwoChats = add({.guid = "TWO-CHATS",
                                    .text = "Forwarded to both",
                                    .isFromMe = true,
                                    .chats = {sample.namedGroup, sample.unnamedGroup}});

    // SMS group: a voice memo and a PDF; an equal date twice.
    const std::int64_t memo = add({.guid = "MEMO",
                                   .handle = carol,
                                   .service = "SMS",
                                   .hasAttachments = true,
                                   .chats = {sample.unnamedGroup}});
    attachment({.message = memo,
                .guid = "AT-MEMO",
                .filename = "~/Library/Messages/Attachments/01/14/AT-MEMO/Audio Message.caf",
                .mimeType = "audio/x-caf",
                .uti = "com.apple.coreaudio-format",
                .transferName = "Audio Message.caf",
                .content = std::string("stand-in audio")});
    const std::int64_t pdf = add({.guid = "PDF",
                                  .text = "The tickets",
                                  .handle = dave,
                                  .service = "SMS",
                                  .hasAttachments = true,
                                  .chats = {sample.unnamedGroup}});
    attachment({.message = pdf,
                .guid = "AT-PDF",
                .filename = "~/Library/Messages/Attachments/02/15/AT-PDF/tickets.pdf",
                .mimeType = "application/pdf",
                .uti = "com.adobe.pdf",
                .transferName = "tickets.pdf",
                .content = std::string("%PDF-1.4\n%%EOF\n")});
    // Moves the clock by hand because the next two messages pass their date explicitly. Without
    // this step they would also share the PDF message's date; with it, exactly these two are tied
    // and the next message comes a minute later.
    date += minute;
    add({.guid = "SAME-DATE-1",
         .text = "first",
         .handle = carol,
         .service = "SMS",
         .date = date,
         .chats = {sample.unnamedGroup}});
    add({.guid = "SAME-DATE-2",
         .text = "second",
         .handle = dave,
         .service = "SMS",
         .date = date,
         .chats = {sample.unnamedGroup}});

    // RCS short code, a chat without a service, and a message without a chat.
    add({.text = "Your code is 123456",
         .handle = shortCode,
         .service = "RCS",
         .chats = {sample.rcsChat}});
    add({.text = "Lunch?", .handle = bob, .service = std::nullopt, .chats = {sample.serviceless}});
    sample.orphanMessage = add({.guid = "ORPHAN", .text = "Lost message", .handle = bob});

    writer_.execute("COMMIT");
    return sample;
}

void MessagesFixture::generate(const std::filesystem::path& home, std::int64_t messageCount,
                               std::uint64_t seed) {
    // Uses the default layout, with nothing passed for the options. The fixture lives only for
    // this call, so callers get the files under home and open them on their own.
    MessagesFixture fixture(home);
    messages::StandInMessagesGenerator::fill(fixture.writer_, messageCount, seed);
}

}  // namespace orvell::testing

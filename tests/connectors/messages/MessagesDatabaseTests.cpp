/*
 * Checks that MessagesDatabase and the MessagesReader it hands out turn stored rows into the
 * expected chats, messages, tapbacks and attachments. Each reading test writes rows through
 * MessagesFixture into a temporary folder, then passes a callback to read and compares what the
 * reader gives back. The first tests leave columns or tables out, to separate the layouts that
 * refuse reading from those that only lose a feature. Many expected values rest on insertion
 * order, because row IDs in a fresh database count up from 1. The last two tests read a prepared
 * sample and compare two generated databases.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "connectors/messages/MessagesDatabase.hpp"
#include "tests/support/MessagesFixture.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::messages {
namespace {

using testing::FixtureMessage;
using testing::MessagesFixture;
using testing::TemporaryFolder;

// Turns a refused read into its text, so that cases can compare whole sentences. When the read
// succeeds it returns "no failure", which matches no expected text. An exception of another type
// passes through and fails the test.
std::string readFailure(const MessagesDatabase& database) {
    try {
        database.read([](MessagesReader& reader) { return reader.messageCount(); });
    } catch (const MessagesDatabaseError& error) {
        return error.what();
    }
    return "no failure";
}

// Nothing is written under /home/p here, so building the object and asking for its paths has to
// work without a database. The log's name is the full database name plus "-wal", not a replaced
// extension.
TEST(MessagesDatabaseTest, Paths) {
    const MessagesDatabase database(MessagesDatabase::defaultURL("/home/p"), "/home/p");
    EXPECT_EQ(database.url(), "/home/p/Library/Messages/chat.db");
    EXPECT_EQ(database.walURL(), "/home/p/Library/Messages/chat.db-wal");
    EXPECT_EQ(database.attachmentFiles().folder(), "/home/p/Library/Messages/Attachments");
}

TEST(MessagesDatabaseTest, MissingRequiredColumnsRefuseEveryRead) {
    struct Case {
        StandInMessagesLayoutOptions layout;
        std::string text;
    };
    // Either message.text or message.attributedBody is enough, so the pair is reported as one
    // entry and only when both are gone. A join table that lacks a column is named as a whole:
    // leaving out chat_handle_join.handle_id gives "chat_handle_join", the same form as for a
    // missing table. Leaving out handle.id makes the text name handle.ROWID as well.
    const Case cases[] = {
        {{.leftOutColumns = {"message.text", "message.attributedBody"}},
         "This version of Messages stores its data differently (missing message.text or "
         "message.attributedBody)."},
        {{.leftOutColumns = {"message.date", "message.handle_id", "chat.guid", "handle.id"}},
         "This version of Messages stores its data differently (missing message.date, "
         "message.handle_id, chat.guid, handle.ROWID, handle.id)."},
        {{.leftOutColumns = {"message.text", "message.attributedBody",
                             "chat_handle_join.handle_id"}},
         "This version of Messages stores its data differently (missing message.text or "
         "message.attributedBody, chat_handle_join)."},
        {{.leftOutTables = {"chat_message_join"}},
         "This version of Messages stores its data differently (missing chat_message_join)."},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder and database, since the layout is fixed when the fixture
        // is built.
        TemporaryFolder temp;
        MessagesFixture fixture(temp.path(), c.layout);
        EXPECT_EQ(readFailure(fixture.database()), c.text);
    }
}

TEST(MessagesDatabaseTest, OptionalColumnsAndTablesMayBeMissing) {
    TemporaryFolder temp;
    // attributedBody may go because message.text stays, which keeps the required pair satisfied.
    MessagesFixture fixture(temp.path(), {.leftOutColumns = {"message.attributedBody",
                                                             "message.associated_message_type",
                                                             "message.item_type", "chat.style"},
                                          .leftOutTables = {"attachment"}});
    const auto chat = fixture.chat({.guid = "c1", .participants = {fixture.handle("+1555")}});
    fixture.message({.guid = "m1", .text = "hello", .date = 5, .chats = {chat}});
    // The item type has no column to go to in this layout. The reader therefore can't tell this
    // message from an ordinary one, and it is expected among the content messages below.
    fixture.message({.guid = "m2", .text = "system", .date = 6, .itemType = 2, .chats = {chat}});

    const auto database = fixture.database();
    const auto schema = database.schema();
    EXPECT_TRUE(schema.missingRequiredColumns().empty());
    EXPECT_EQ(schema.missingOptionalMessageColumns(),
              (std::vector<std::string>{"attributedBody", "associated_message_type", "item_type"}));
    EXPECT_TRUE(schema.attachment.empty());

    // ASSERT_EQ expands to a plain return, so a callback that uses it must return void. A failed
    // assertion leaves only the callback, not the whole test.
    database.read([&](MessagesReader& reader) {
        const auto messages = reader.contentMessages(std::nullopt, std::nullopt, std::nullopt, 10);
        ASSERT_EQ(messages.size(), 2u) << "without both columns the filter is \"1\"";
        EXPECT_EQ(messages[0].attributedBody, std::nullopt);
        // Content comes newest first: "system" with date 6 is at index 0, and "hello" with date 5
        // at index 1.
        EXPECT_EQ(messages[1].currentText(), "hello");
        // Reads that depend on a left-out column or table give an empty result instead of
        // throwing. Tapbacks need the associated type, and both attachment lookups need the
        // attachment table.
        EXPECT_TRUE(reader.tapbacks(chat, 0).empty());
        EXPECT_TRUE(reader.attachments(std::vector<std::int64_t>{messages[0].rowID}).empty());
        EXPECT_TRUE(reader.attachments(std::vector<std::string>{"a"}).empty());
        EXPECT_EQ(reader.anyAttachmentPath(), std::nullopt);
        EXPECT_EQ(reader.chats().at(0).style, std::nullopt);
    });
}

// Gives each test an empty database with the full layout. The folder is declared before the
// fixture because the fixture's initializer uses its path, and because members are destroyed in
// reverse order, so the folder outlives the fixture.
class MessagesReaderTest : public ::testing::Test {
protected:
    TemporaryFolder temp;
    MessagesFixture fixture{temp.path()};

    // Asks the fixture for the database on every call, so rows written between two calls are there
    // for the second. The plain auto return type hands results back by value, so they can outlive
    // the reader.
    template <class Body>
    auto read(Body body) {
        return fixture.database().read(body);
    }
};

TEST_F(MessagesReaderTest, ChatsWithParticipantsDatesAndGroups) {
    const auto alice = fixture.handle("alice@example.com");
    const auto bob = fixture.handle("+15550001");
    // Participants are given as bob, alice but expected as alice, bob. That is the order in which
    // the handles were created; sorting by text would put "+15550001" first.
    const auto direct = fixture.chat({.guid = "direct", .participants = {bob, alice}});
    const auto group = fixture.chat({.guid = "group", .style = 43, .displayName = "Trip"});
    const auto noStyle =
        fixture.chat({.guid = "two", .style = std::nullopt, .participants = {alice, bob}});
    fixture.chat({.guid = ""});
    fixture.message({.guid = "m1", .handle = alice, .date = 10, .chats = {direct}});
    // This one message decides two fields of the direct chat: 30 beats the 10 of m1 as last date,
    // and being from me sets textedByMe. The group has only a message from bob, so its flag stays
    // false.
    fixture.message({.guid = "m2", .date = 30, .isFromMe = true, .chats = {direct}});
    fixture.message({.guid = "m3", .handle = bob, .date = 20, .chats = {group}});

    const auto chats = read([](MessagesReader& reader) { return reader.chats(); });
    ASSERT_EQ(chats.size(), 3u) << "chats without a guid are dropped";
    EXPECT_EQ(chats[0], (ChatRow{.rowID = direct,
                                 .guid = "direct",
                                 .style = 45,
                                 .serviceName = "iMessage",
                                 .lastMessageDate = 30,
                                 .participantHandles = {"alice@example.com", "+15550001"},
                                 .textedByMe = true}));
    // The direct chat has two participants as well, yet its style 45 makes it no group. The number
    // of participants counts only where the style is absent, as in the third chat.
    EXPECT_FALSE(chats[0].isGroup());
    EXPECT_EQ(chats[1].rowID, group);
    EXPECT_TRUE(chats[1].participantHandles.empty());
    EXPECT_TRUE(chats[1].isGroup()) << "style 43 is a group without participants";
    EXPECT_EQ(chats[1].lastMessageDate, 20);
    EXPECT_FALSE(chats[1].textedByMe);
    EXPECT_EQ(chats[2].rowID, noStyle);
    EXPECT_TRUE(chats[2].isGroup()) << "without a style, two participants make a group";
    EXPECT_EQ(chats[2].lastMessageDate, std::nullopt);
}

// Walks backwards through 13 messages in pages of 3, with page borders that fall inside a run of
// equal dates. The cursor needs the row ID beside the date: with the date alone, the next page
// would either repeat or lose the rest of that run.
TEST_F(MessagesReaderTest, PagesOfEqualDatesNeitherRepeatNorSkip) {
    const auto chat = fixture.chat({.guid = "c"});
    std::vector<std::string> written;
    for (int i = 0; i < 13; ++i) {
        const std::string guid = "m" + std::to_string(i);
        // Integer division gives four messages to a date: m0 to m3 get 1000, m4 to m7 get 1001, m8
        // to m11 get 1002, and m12 gets 1003. The first page is m12, m11, m10, so the second has
        // to go on with m9, which has the same date as m10.
        fixture.message({.guid = guid, .text = "t", .date = 1000 + i / 4, .chats = {chat}});
        written.push_back(guid);
    }
    std::vector<std::string> seen;
    std::optional<MessageCursor> cursor;
    while (true) {
        const auto page = read([&](MessagesReader& reader) {
            return reader.contentMessages(std::vector<std::int64_t>{chat}, std::nullopt, cursor, 3);
        });
        // This check must come before page.back(), which is undefined on an empty vector. The
        // fifth page holds only m0, and the sixth is empty and ends the loop.
        if (page.empty()) {
            break;
        }
        for (const auto& message : page) {
            seen.push_back(message.guid);
        }
        cursor = MessageCursor{page.back().date, page.back().rowID};
    }
    // Exactly the reverse of the writing order: later dates first, and within one date the higher
    // row ID first.
    EXPECT_EQ(seen, std::vector<std::string>(written.rbegin(), written.rend()));
}

TEST_F(MessagesReaderTest, ContentMessagesFiltersChatsAndDates) {
    const auto a = fixture.chat({.guid = "a"});
    const auto b = fixture.chat({.guid = "b"});
    // Row IDs follow the writing order: both is 1, orphan 2, old 3, tapback 4, system 5 and
    // nullTypes 6. The calls by row ID below depend on it, so a message inserted in between shifts
    // their results.
    fixture.message({.guid = "both", .text = "x", .date = 100, .chats = {a, b}});
    fixture.message({.guid = "orphan", .text = "x", .date = 200});
    fixture.message({.guid = "old", .text = "x", .date = 50, .chats = {a}});
    fixture.message({.guid = "tapback",
                     .date = 300,
                     .associatedMessageType = 2000,
                     .associatedMessageGUID = "both",
                     .chats = {a}});
    fixture.message({.guid = "system", .date = 300, .itemType = 1, .chats = {a}});
    fixture.message({.guid = "nullTypes", .text = "x", .date = 400, .chats = {b}});
    // Sets real NULLs in both type columns. In SQL a comparison of NULL with 0 isn't true, so a
    // filter that only compared with 0 would lose this ordinary message.
    fixture.writer().execute(
        "UPDATE message SET associated_message_type = NULL, item_type = NULL WHERE guid = "
        "'nullTypes'");

    read([&](MessagesReader& reader) {
        // Keeps the chat beside the guid, because a message in two chats comes back as two rows
        // that differ only in the chat.
        const auto guidsOf = [](const std::vector<MessageRow>& rows) {
            std::vector<std::pair<std::string, std::optional<std::int64_t>>> guids;
            for (const auto& row : rows) {
                guids.emplace_back(row.guid, row.chatRowID);
            }
            return guids;
        };
        using Seen = std::vector<std::pair<std::string, std::optional<std::int64_t>>>;
        // The two rows of "both" share date and ROWID, so their order is SQLite's.
        auto all = guidsOf(reader.contentMessages(std::nullopt, std::nullopt, std::nullopt, 10));
        // Five rows come from four messages: "both" counts twice, while the tapback and the system
        // message are filtered out. The size is asserted first because the sort below reaches up
        // to begin() + 4.
        ASSERT_EQ(all.size(), 5u);
        std::sort(all.begin() + 2, all.begin() + 4);
        EXPECT_EQ(
            all,
            (Seen{
                {"nullTypes", b}, {"orphan", std::nullopt}, {"both", a}, {"both", b}, {"old", a}}));
        // The lower date bound is inclusive: "both" lies exactly on 100 and stays, "old" with 50
        // goes. Filtering by chat a also drops the row that "both" has for chat b.
        EXPECT_EQ(
            guidsOf(reader.contentMessages(std::vector<std::int64_t>{a}, 100, std::nullopt, 10)),
            (Seen{{"both", a}}));
        // An empty list of chats means no chat and gives nothing, whereas std::nullopt above means
        // no filter at all.
        EXPECT_TRUE(
            reader.contentMessages(std::vector<std::int64_t>{}, std::nullopt, std::nullopt, 10)
                .empty());
        // Reads at most two rows with an ID above 2, in ascending order, so row 2 itself is left
        // out. The tapback appears because this call doesn't apply the content filter.
        EXPECT_EQ(guidsOf(reader.messages(2, 2)), (Seen{{"old", a}, {"tapback", a}}));
        // The second guid contains quotes and an OR. It has to be compared as one plain value that
        // matches no row; read as SQL, it would match every message.
        EXPECT_EQ(guidsOf(reader.messages(std::vector<std::string>{"tapback", "x' OR '1'='1"})),
                  (Seen{{"tapback", a}}));
        EXPECT_TRUE(reader.messages(std::vector<std::string>{}).empty());
        EXPECT_EQ(reader.maximumMessageRowID(), 6);
        EXPECT_EQ(reader.messageCount(), 6);
    });
}

// Compares whole rows, one with nearly every column filled and one almost empty, so that a column
// read into the wrong field shows up. The small, distinct numbers 7, 8 and 9 keep the three dates
// apart.
TEST_F(MessagesReaderTest, MessageRowFields) {
    const auto h = fixture.handle("+15550002");
    const auto chat = fixture.chat({.guid = "c", .participants = {h}});
    fixture.message({.guid = "full",
                     .text = "plain",
                     .attributedBody = Bytes{1, 2, 3},
                     .handle = h,
                     .date = 7,
                     .dateEdited = 8,
                     .dateRetracted = 9,
                     .isFromMe = true,
                     .isDelivered = true,
                     .associatedMessageType = 0,
                     .associatedMessageGUID = "g",
                     .associatedMessageEmoji = "e",
                     .threadOriginatorGUID = "t",
                     .itemType = 0,
                     .hasAttachments = true,
                     .chats = {chat}});
    fixture.message({.guid = "bare", .isDelivered = false});
    // A NULL date and a NULL sender flag must read as the defaults of MessageRow: the expected row
    // below names only its ID and guid.
    fixture.writer().execute(
        "UPDATE message SET date = NULL, is_from_me = NULL WHERE guid = 'bare'");
    const auto rows = read([](MessagesReader& reader) { return reader.messages(0, 10); });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (MessageRow{.rowID = 1,
                                   .guid = "full",
                                   .chatRowID = chat,
                                   .text = "plain",
                                   .attributedBody = Bytes{1, 2, 3},
                                   .senderHandle = "+15550002",
                                   .date = 7,
                                   .dateEdited = 8,
                                   .dateRetracted = 9,
                                   .isFromMe = true,
                                   .isDelivered = true,
                                   .associatedMessageGUID = "g",
                                   .associatedMessageEmoji = "e",
                                   .threadOriginatorGUID = "t",
                                   .hasAttachments = true}));
    EXPECT_TRUE(rows[0].wasUnsent());
    EXPECT_EQ(rows[1], (MessageRow{.rowID = 2, .guid = "bare"}));
    EXPECT_FALSE(rows[1].wasUnsent());
}

TEST_F(MessagesReaderTest, TapbackSenders) {
    const auto h = fixture.handle("+15550003");
    const auto chat = fixture.chat({.guid = "c", .participants = {h}});
    fixture.message({.guid = "target", .text = "x", .date = 1, .chats = {chat}});
    // The three rows that should come back cover the three senders: a known handle gives its
    // address, a message from me gives "me", and handle 99, which was never created, gives
    // "unknown". Their target guids come in three spellings and are expected back unchanged,
    // prefix included.
    fixture.message({.guid = "r1",
                     .handle = h,
                     .date = 2,
                     .associatedMessageType = 2001,
                     .associatedMessageGUID = "p:0/target",
                     .chats = {chat}});
    fixture.message({.guid = "r2",
                     .date = 3,
                     .isFromMe = true,
                     .associatedMessageType = 2006,
                     .associatedMessageGUID = "bp:target",
                     .associatedMessageEmoji = "\xF0\x9F\x94\xA5",
                     .chats = {chat}});
    fixture.message({.guid = "r3",
                     .handle = 99,
                     .date = 4,
                     .associatedMessageType = 3001,
                     .associatedMessageGUID = "target",
                     .chats = {chat}});
    // This row and the next two must be left out, each for its own reason: no target guid, a date
    // of 0 before the requested start of 1, and the associated type 1000.
    fixture.message({.guid = "r4", .date = 5, .associatedMessageType = 2002, .chats = {chat}});
    fixture.message({.guid = "early",
                     .date = 0,
                     .associatedMessageType = 2002,
                     .associatedMessageGUID = "target",
                     .chats = {chat}});
    fixture.message({.guid = "sticker",
                     .date = 6,
                     .associatedMessageType = 1000,
                     .associatedMessageGUID = "target",
                     .chats = {chat}});
    const auto rows = read([&](MessagesReader& reader) { return reader.tapbacks(chat, 1); });
    EXPECT_EQ(rows, (std::vector<TapbackRow>{
                        {2, "p:0/target", 2001, std::nullopt, "+15550003"},
                        {3, "bp:target", 2006, "\xF0\x9F\x94\xA5", "me"},
                        {4, "target", 3001, std::nullopt, "unknown"},
                    }));
}

TEST_F(MessagesReaderTest, Attachments) {
    const auto chat = fixture.chat({.guid = "c"});
    const auto m1 = fixture.message({.guid = "m1", .chats = {chat}});
    const auto m2 = fixture.message({.guid = "m2", .chats = {chat}});
    fixture.attachment({.message = m1,
                        .guid = "a1",
                        .filename = "~/Library/Messages/Attachments/a1.jpeg",
                        .mimeType = "image/jpeg",
                        .uti = "public.jpeg",
                        .transferName = "a1.jpeg",
                        .content = "jpeg"});
    fixture.attachment({.message = m2, .guid = "a2"});
    fixture.attachment({.message = m1, .guid = "a3", .filename = "/elsewhere/a3.png"});

    read([&](MessagesReader& reader) {
        // Message 77 doesn't exist and gets no entry, not even an empty one, so the map has two
        // keys.
        const auto byMessage = reader.attachments(std::vector<std::int64_t>{m1, m2, 77});
        ASSERT_EQ(byMessage.size(), 2u);
        EXPECT_EQ(byMessage.at(m1),
                  (std::vector<AttachmentRow>{
                      {m1, "a1", "a1.jpeg", "~/Library/Messages/Attachments/a1.jpeg", "image/jpeg",
                       "public.jpeg"},
                      {m1, "a3", std::nullopt, "/elsewhere/a3.png", std::nullopt, std::nullopt}}));
        EXPECT_EQ(byMessage.at(m2),
                  (std::vector<AttachmentRow>{{.messageRowID = m2, .guid = "a2"}}));
        EXPECT_TRUE(reader.attachments(std::vector<std::int64_t>{}).empty());

        // Looking up by attachment guid also gives the guid of the owning message. The unknown
        // guid "nope" is skipped without an error.
        const auto byGUID = reader.attachments(std::vector<std::string>{"a2", "nope"});
        EXPECT_EQ(byGUID,
                  (std::vector<AttachmentWithMessage>{{{.messageRowID = m2, .guid = "a2"}, "m2"}}));
        // The search passes over a3, which lies outside the folder, and a2, which has no filename,
        // and reaches a1. The path comes back as stored, with its tilde.
        EXPECT_EQ(reader.anyAttachmentPath(), "~/Library/Messages/Attachments/a1.jpeg")
            << "the newest attachment outside the folder is no file";
    });
}

TEST(MessagesSampleTest, TheSampleReadsWhole) {
    TemporaryFolder temp;
    MessagesFixture fixture(temp.path());
    const auto sample = fixture.writeSample();
    fixture.database().read([&](MessagesReader& reader) {
        EXPECT_EQ(reader.messageCount(), sample.messageCount);
        EXPECT_EQ(reader.chats().size(), 5u);
        // The limit of 1000 has to stay above the sample's content count, or the comparison would
        // measure the limit.
        const auto content = reader.contentMessages(std::nullopt, std::nullopt, std::nullopt, 1000);
        EXPECT_EQ(static_cast<std::int64_t>(content.size()), sample.contentCount);
        const auto found =
            reader.attachments(std::vector<std::string>{sample.photoGUID, sample.cloudPhotoGUID});
        // Both indexes are used below, so the size is asserted first. The photo is expected before
        // the cloud photo; both rows carry a filename, but only the first has a file on disk.
        ASSERT_EQ(found.size(), 2u);
        const auto files = fixture.database().attachmentFiles();
        EXPECT_TRUE(files.exists(*found[0].attachment.filename));
        EXPECT_FALSE(files.exists(*found[1].attachment.filename));
        const auto folded = TapbackFolder::fold(reader.tapbacks(sample.directChat, 0));
        EXPECT_EQ(folded.size(), 3u);
        // Collecting by guid folds a message that is in several chats into one entry. The at calls
        // throw for an absent guid, so a message without text, such as PHOTO-MESSAGE, can't be
        // confused with one that wasn't read.
        std::map<std::string, std::optional<std::string>> texts;
        for (const auto& row : content) {
            texts[row.guid] = row.currentText();
        }
        EXPECT_EQ(texts.at("BOTH"), "body text");
        EXPECT_EQ(texts.at("PHOTO-MESSAGE"), std::nullopt);
        EXPECT_EQ(texts.at("VIDEO-MESSAGE"), "clip");
        EXPECT_EQ(texts.at("OLD-SECONDS"), "From the old days");
    });
}

// Generates twice with equal arguments into separate folders and compares a summary, not the
// database files.
TEST(MessagesSampleTest, GeneratedDatabasesAreDeterministic) {
    TemporaryFolder first;
    TemporaryFolder second;
    MessagesFixture::generate(first.path(), 3000, 7);
    MessagesFixture::generate(second.path(), 3000, 7);
    const auto summary = [](const std::filesystem::path& home) {
        const MessagesDatabase database(MessagesDatabase::defaultURL(home), home);
        return database.read([](MessagesReader& reader) {
            const auto page = reader.contentMessages(std::nullopt, std::nullopt, std::nullopt, 50);
            std::vector<std::string> guids;
            for (const auto& row : page) {
                // Guid and text go into one string, so a difference in either breaks the
                // comparison; "-" stands for a message without text.
                guids.push_back(row.guid + "/" + row.currentText().value_or("-"));
            }
            return std::make_pair(reader.messageCount(), guids);
        });
    };
    const auto a = summary(first.path());
    // The fixed numbers are needed beside the comparison of both summaries, because two empty
    // databases would be equal too.
    EXPECT_EQ(a.first, 3000);
    EXPECT_EQ(a.second.size(), 50u);
    EXPECT_EQ(a, summary(second.path()));
}

}  // namespace
}  // namespace orvell::messages

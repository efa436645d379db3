/*
 * Fills an empty database in one pass: handles, then chats with their members, then messages whose
 * dates never go back, each linked to its chat and sometimes to an attachment. Every random choice
 * draws from one seeded stream, so adding, removing or moving a single draw changes the data after
 * it. Some links use row numbers the code works out itself, counting from 1, which is why the
 * tables must start empty.
 */
#include "connectors/messages/standin/StandInMessagesGenerator.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "connectors/messages/standin/StandInAttributedBody.hpp"
#include "connectors/messages/standin/StandInDatabaseWriter.hpp"

namespace orvell::messages {

namespace {

// 2023-11-14 in nanoseconds since 2001.
constexpr std::int64_t nanosecondBase = 721'700'000'000'000'000;

}  // namespace

void StandInMessagesGenerator::fill(StandInDatabaseWriter& writer, std::int64_t messageCount,
                                    std::uint64_t seed) {
    // Bulk writing: no rollback journal and a large cache; the file returns to WAL mode at the end.
    writer.execute("PRAGMA journal_mode = OFF");
    writer.execute("PRAGMA synchronous = OFF");
    // A negative size counts KiB instead of pages, so this is 256 MiB.
    writer.execute("PRAGMA cache_size = -262144");
    writer.execute("BEGIN");

    std::uint64_t state = seed;
    // splitmix64: the same numbers with every compiler and library.
    const auto next = [&state]() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    // The bound must not be 0: there are at least two handles, and each chat has at least one
    // member.
    const auto below = [&next](std::uint64_t bound) { return next() % bound; };
    // Keeps 53 bits, the precision of a double, so the result is at least 0 and less than 1.
    const auto unit = [&next]() { return static_cast<double>(next() >> 11) * 0x1.0p-53; };
    // The same kind and number give the same guid again, e.g. "MSG" and 255 end in 0000000000FF.
    // Reactions use this to name an earlier message without a lookup.
    const auto guid = [](const char* kind, std::int64_t number) {
        char text[48];
        std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012llX", kind,
                      static_cast<unsigned long long>(number));
        return std::string(text);
    };

    // The minimums serve small counts: 250,000 messages give 250 handles and 125 chats, 500
    // messages give 2 and 1.
    const std::int64_t handleCount = std::max<std::int64_t>(2, messageCount / 1'000);
    auto insertHandle = writer.prepare("INSERT INTO handle (id, service) VALUES (?, ?)");
    for (std::int64_t i = 0; i < handleCount; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "+1555%07lld", static_cast<long long>(i));
        insertHandle.run({std::string(id), std::string(i % 5 == 0 ? "SMS" : "iMessage")});
    }

    const std::int64_t chatCount = std::max<std::int64_t>(1, messageCount / 2'000);
    auto insertChat = writer.prepare(
        "INSERT INTO chat (guid, style, display_name, service_name) VALUES (?, ?, ?, ?)");
    auto insertMember =
        writer.prepare("INSERT OR IGNORE INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)");
    std::vector<std::vector<std::int64_t>> members(static_cast<std::size_t>(chatCount));
    for (std::int64_t i = 0; i < chatCount; ++i) {
        // Chats 3, 10, 17 and so on are groups. Of these only the even ones get a name: chat 10 is
        // "Group 10", chat 3 has none.
        const bool group = i % 7 == 3;
        const std::int64_t chatRowID = insertChat.run(
            {guid("CHAT", i + 1), std::int64_t{group ? 43 : 45},
             group && i % 2 == 0 ? StandInValue("Group " + std::to_string(i)) : StandInValue(),
             std::string(i % 5 == 0 ? "SMS" : "iMessage")});
        const std::uint64_t people = group ? 2 + below(6) : 1;
        for (std::uint64_t p = 0; p < people; ++p) {
            // A group may draw the same person twice. The table then keeps one link, through OR
            // IGNORE and the unique index, but members keeps both entries, so that person is
            // picked as sender more often.
            const auto person = static_cast<std::int64_t>(below(handleCount)) + 1;
            insertMember.run({chatRowID, person});
            members[static_cast<std::size_t>(i)].push_back(person);
        }
    }

    auto insertMessage = writer.prepare(
        "INSERT INTO message (guid, text, attributedBody, handle_id, service, date, is_from_me, "
        "is_delivered, associated_message_type, associated_message_guid, item_type, "
        "cache_has_attachments) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)");
    auto insertJoin = writer.prepare(
        "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)");
    auto insertAttachment = writer.prepare(
        "INSERT INTO attachment (guid, filename, mime_type, uti, transfer_name) VALUES (?, ?, ?, "
        "?, ?)");
    auto insertAttachmentJoin = writer.prepare(
        "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)");
    // Holds message numbers, not row numbers; 0 means no content yet, as messages count from 1.
    std::vector<std::int64_t> lastContent(static_cast<std::size_t>(chatCount), 0);
    // Starts 20 seconds per message before the base. The steps below average about 17.6 seconds,
    // so a long history ends before the base date.
    std::int64_t date = nanosecondBase - messageCount * 20'000'000'000;
    std::int64_t attachments = 0;
    static constexpr const char* words[] = {"sure",   "see you",    "running late", "ok",
                                            "lunch?", "on my way",  "thanks!",      "call me",
                                            "haha",   "sounds good"};
    for (std::int64_t i = 1; i <= messageCount; ++i) {
        if (below(10) != 0) {
            date += static_cast<std::int64_t>(below(40)) * 1'000'000'000;  // some dates repeat
        }
        // Chat sizes are skewed: a few chats hold most messages.
        const double u = unit();
        // Cubing pulls u towards 0: with 8 chats, each u below 0.5 gives index 0, so the first
        // chat gets about half of the messages.
        const auto chatIndex = static_cast<std::size_t>(static_cast<double>(chatCount) * u * u * u);
        const auto& people = members[chatIndex];
        const bool fromMe = below(10) < 4;
        const std::int64_t sender =
            fromMe ? 0 : people[static_cast<std::size_t>(below(people.size()))];
        const std::uint64_t roll = below(100);
        std::int64_t associatedType = 0;
        StandInValue associatedGUID;
        std::int64_t itemType = 0;
        // Rolls 0 to 4 add a reaction to the chat's latest content message and 5 removes one. With
        // no content yet there is nothing to react to, and these rolls make an ordinary message.
        if (roll < 6 && lastContent[chatIndex] != 0) {
            associatedType = roll < 5 ? 2000 + static_cast<std::int64_t>(below(6)) : 3001;
            associatedGUID = (roll % 2 == 0 ? "p:0/" : "bp:") + guid("MSG", lastContent[chatIndex]);
        } else if (roll == 6) {
            itemType = 1 + static_cast<std::int64_t>(below(3));
        }
        const bool content = associatedType == 0 && itemType == 0;
        const bool withAttachment = content && below(50) == 0;
        StandInValue text;
        StandInValue body;
        if (content) {
            std::string words2 = words[below(std::size(words))];
            // The text goes into the column or the archived body, never both, so readers must cope
            // with either.
            if (below(2) == 0) {
                text = words2;
            } else {
                body = StandInAttributedBody::body(words2);
            }
        }
        const std::int64_t rowID =
            insertMessage.run({guid("MSG", i), text, body, sender,
                               std::string(chatIndex % 5 == 0 ? "SMS" : "iMessage"), date,
                               std::int64_t{fromMe ? 1 : 0}, associatedType, associatedGUID,
                               itemType, std::int64_t{withAttachment ? 1 : 0}});
        // Chats were inserted in index order into an empty table, so index + 1 is the chat's row
        // number.
        insertJoin.run({static_cast<std::int64_t>(chatIndex) + 1, rowID, date});
        if (content) {
            lastContent[chatIndex] = i;
        }
        if (withAttachment) {
            ++attachments;
            const bool photo = below(4) != 0;
            const std::string name = photo ? "IMG_" + std::to_string(attachments) + ".jpeg"
                                           : "clip_" + std::to_string(attachments) + ".mov";
            const std::int64_t attachmentRowID = insertAttachment.run(
                {guid("ATT", attachments),
                 "~/Library/Messages/Attachments/" + guid("ATT", attachments) + "/" + name,
                 std::string(photo ? "image/jpeg" : "video/quicktime"),
                 std::string(photo ? "public.jpeg" : "com.apple.quicktime-movie"), name});
            insertAttachmentJoin.run({rowID, attachmentRowID});
        }
    }
    writer.execute("COMMIT");
    // Set back only after COMMIT, because SQLite changes neither the synchronous level nor to WAL
    // mode inside a transaction.
    writer.execute("PRAGMA synchronous = FULL");
    writer.execute("PRAGMA journal_mode = WAL");
}

}  // namespace orvell::messages

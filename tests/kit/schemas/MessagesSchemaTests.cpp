/*
 * Pins how the Messages tools look on the wire: tool names and their order, write flags, limits,
 * enumeration texts, and the JSON keys that the argument and result records read and write. Most
 * fixtures pair a record constant with its JSON text, and the tables hand such pairs to roundTrip,
 * readsAs and readFails, whose cases go to runJsonCases as one list. Round trips hold input that
 * reads and writes alike, lenient readings hold input that changes when written back, and failures
 * state the path of the key at fault. The fixtures are shared, so an edit to one reaches several
 * tests. The last two tests go through JSONValue instead of text, and check hashing.
 */
#include "kit/schemas/MessagesSchema.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <unordered_set>

#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

using Texts = std::vector<std::string_view>;

// Names and write flags are both listed in the enumeration's order, so they match by position. A
// tool that is added or moved changes both expected lists, and a flag left in its old place would
// then describe another tool.
TEST(MessagesToolTest, NamesInManifestOrderWithTheWritesFlag) {
    EXPECT_EQ(wireTexts<MessagesTool>(),
              (Texts{"list_chats", "read_chat", "search_messages", "read_messages", "send_message",
                     "start_chat", "view_message_photos"}));
    std::vector<bool> writes;
    // Collects the flags in allCases order, which lets the list below be read against the names
    // above.
    for (MessagesTool tool : allCases<MessagesTool>()) {
        writes.push_back(isWrite(tool));
    }
    // The fifth and sixth flags are true, for send_message and start_chat; the tools that list,
    // read, search or view give false.
    EXPECT_EQ(writes, (std::vector<bool>{false, false, false, false, true, true, false}));

    // The last name in the list and one from the middle must lead back to their own cases, so the
    // texts work in both directions.
    EXPECT_EQ(fromRawValue<MessagesTool>("view_message_photos"), MessagesTool::viewMessagePhotos);
    EXPECT_EQ(fromRawValue<MessagesTool>("send_message"), MessagesTool::sendMessage);
    // A near miss must find no tool. The texts try other letter case, a blank at either end, a
    // name one letter short, a longer name that begins with a real one, a hyphen for the
    // underscore, and no text. The match is therefore on the whole text, with no trimming and no
    // change of case. The streamed text tells which input failed.
    for (const char* text : {"SEND_MESSAGE", "Send_message", " send_message", "send_message ",
                             "send_messag", "send_message_now", "send-message", ""}) {
        EXPECT_EQ(fromRawValue<MessagesTool>(text), std::nullopt) << text;
    }
    // The event name joins its parts with a dot, where the tool names use underscores.
    EXPECT_EQ(MessagesEvent::messageReceived, "message.received");
}

// These constants are not applied when a record is read: LenientReadings takes a limit of 1000 for
// list_chats, whose maximum is 50, and a round trip takes five photo ids where the maximum is 4.
// Code that uses the records has to compare against the constants itself.
TEST(MessagesToolTest, Limits) {
    EXPECT_EQ(ListChatsArguments::maximumLimit, 50);
    EXPECT_EQ(ReadChatArguments::maximumLimit, 50);
    EXPECT_EQ(SearchMessagesArguments::maximumLimit, 25);
    EXPECT_EQ(ReadMessagesArguments::maximumCount, 50);
    EXPECT_EQ(ViewMessagePhotosArguments::maximumCount, 4);
    // This maximum belongs to a result record, unlike the ones above, which belong to arguments.
    EXPECT_EQ(ChatChoicesResult::maximumLimit, 500);
}

// The texts are exact, letter case included. ReadFailures relies on this when it expects "sms",
// "group" and "image" to be refused.
TEST(MessagesToolTest, EnumerationTexts) {
    EXPECT_EQ(wireTexts<ChatKind>(), (Texts{"DIRECT", "GROUP"}));
    // iMessage keeps its mixed case while SMS and RCS are in capitals, so the text cannot be
    // formed by putting a case name into capitals.
    EXPECT_EQ(wireTexts<ChatService>(), (Texts{"iMessage", "SMS", "RCS"}));
    EXPECT_EQ(wireTexts<AttachmentKind>(), (Texts{"IMAGE", "VIDEO", "AUDIO", "FILE"}));
    EXPECT_EQ(wireTexts<SendStatus>(), (Texts{"SENT", "DELIVERED"}));
}

// ---- fixtures ----

const MessageItem kFullItem{
    .messageId = "p:0/GUID-1",
    .chatId = "chat_0a1b",
    .from = "Ann Lee",
    .fromMe = false,
    .sentAtMilliseconds = 1718000000123,
    .text = "See you at 5",
    .attachments = {{"IMG_1.heic", AttachmentKind::image, true, "att-GUID-1"},
                    {"memo.m4a", AttachmentKind::audio, false, std::nullopt}},
    .reactions = {{"me", "LOVE"}, {"+15550100", "\xF0\x9F\x8E\x89"}},
    .replyToMessageId = "GUID-0",
    .edited = true,
};
// The JSON for kFullItem, with its optional keys present. The second attachment has no id in the
// record, and its object here has no attachmentId key at all. The last reaction's bytes F0 9F 8E
// 89 in the record are the UTF-8 form of the emoji written here, so this source must stay in UTF-8
// for the two to match. A reaction's kind is plain text, which is why both a word and an emoji
// fit.
const char* kFullItemJson =
    R"({"messageId":"p:0/GUID-1","chatId":"chat_0a1b","from":"Ann Lee","fromMe":false,)"
    R"("sentAtMilliseconds":1718000000123,"text":"See you at 5",)"
    R"("attachments":[{"name":"IMG_1.heic","kind":"IMAGE","downloaded":true,"attachmentId":"att-GUID-1"},)"
    R"({"name":"memo.m4a","kind":"AUDIO","downloaded":false}],)"
    R"("reactions":[{"from":"me","kind":"LOVE"},{"from":"+15550100","kind":"🎉"}],)"
    R"("replyToMessageId":"GUID-0","edited":true})";

const MessageItem kBareItem{
    .messageId = "GUID-2",
    .chatId = "chat_0a1b",
    .from = "me",
    .fromMe = true,
    .sentAtMilliseconds = 0,
};
// The JSON for kBareItem, which leaves the remaining members to their defaults. The unset text and
// replyToMessageId give no key, but the empty lists, the false edited flag and a time of 0 are
// still written. A time of 0 is thus a value and does not mean that the time is missing.
const char* kBareItemJson =
    R"({"messageId":"GUID-2","chatId":"chat_0a1b","from":"me","fromMe":true,)"
    R"("sentAtMilliseconds":0,"attachments":[],"reactions":[],"edited":false})";

const ChatSummary kFullChat{
    .chatId = "chat_0a1b",
    .name = "Climbing",
    .kind = ChatKind::group,
    .service = ChatService::iMessage,
    .participants = {"Ann", "Bo"},
    .lastMessageAtMilliseconds = 1718000000000,
    .canSend = true,
};
// The JSON for kFullChat. ReadFailures also uses it as a valid starting point and spoils one key
// at a time, so it has to remain readable as it stands.
const char* kFullChatJson =
    R"({"chatId":"chat_0a1b","name":"Climbing","kind":"GROUP","service":"iMessage",)"
    R"("participants":["Ann","Bo"],"lastMessageAtMilliseconds":1718000000000,"canSend":true})";

const ChatSummary kBareChat{
    .chatId = "chat_ff",
    .name = "+15550100",
    .kind = ChatKind::direct,
    .service = ChatService::sms,
};
// The JSON for kBareChat. Members left out of the record show their defaults here: no participants
// and canSend false are written, while the unset lastMessageAtMilliseconds has no key.
const char* kBareChatJson =
    R"({"chatId":"chat_ff","name":"+15550100","kind":"DIRECT","service":"SMS",)"
    R"("participants":[],"canSend":false})";

const MessagePhoto kPhoto{
    .attachmentId = "att-GUID-1",
    .messageId = "GUID-1",
    .chatId = "chat_0a1b",
    .name = "IMG_1.heic",
    .kind = AttachmentKind::video,
    .image = {.mimeType = "image/jpeg", .data = "/9j/4AAQ", .width = 640, .height = 480},
};
// The JSON for kPhoto, with the image as a nested object. Kind and mimeType are separate values:
// the attachment is a VIDEO while the picture that goes with it is a JPEG, so neither can be
// worked out from the other.
const char* kPhotoJson =
    R"({"attachmentId":"att-GUID-1","messageId":"GUID-1","chatId":"chat_0a1b","name":"IMG_1.heic",)"
    R"("kind":"VIDEO","image":{"data":"/9j/4AAQ","mimeType":"image/jpeg","width":640,"height":480}})";

// A chat choice with its last message time. It carries texted where a chat summary carries
// participants and canSend. No record constant goes with it, so the cases that use it spell the
// record out.
const char* kFullChoiceJson =
    R"({"chatId":"chat_0a1b","name":"Climbing","kind":"GROUP","service":"RCS","texted":true,)"
    R"("lastMessageAtMilliseconds":1718000000000})";

// Each case must read the text into the given record and write that record back to the same JSON,
// so a renamed, lost or extra key shows up here.
TEST(MessagesSchemaTest, RecordsReadAndWriteTheirKeys) {
    // The braces after a text fill the record by position: {"chat_0a1b", "GUID-9", 50} sets
    // chatId, beforeMessageId and limit. Swapping two members of the same type would still compile
    // and put the values under the wrong keys, which these cases would catch. Where braces nest,
    // as for the chat choices, the outer pair is the result, the next its list and the inner one
    // an element. The two read_chat results place hasMore on different sides of messages, so the
    // order of keys is not part of what is pinned.
    runJsonCases({
        // arguments
        roundTrip<ListChatsArguments>("list_chats full", R"({"query":"climb","limit":20})",
                                      {"climb", 20}),
        roundTrip<ListChatsArguments>("list_chats bare", "{}", {}),
        roundTrip<ReadChatArguments>(
            "read_chat full", R"({"chatId":"chat_0a1b","beforeMessageId":"GUID-9","limit":50})",
            {"chat_0a1b", "GUID-9", 50}),
        roundTrip<ReadChatArguments>("read_chat bare", R"({"chatId":"chat_0a1b"})",
                                     {"chat_0a1b", std::nullopt, std::nullopt}),
        roundTrip<SearchMessagesArguments>(
            "search_messages full",
            R"({"query":"dinner","chatId":"chat_0a1b","sinceMilliseconds":1718000000000,"limit":25})",
            {"dinner", "chat_0a1b", 1718000000000, 25}),
        roundTrip<SearchMessagesArguments>("search_messages bare", R"({"query":"dinner"})",
                                           {"dinner", std::nullopt, std::nullopt, std::nullopt}),
        roundTrip<ReadMessagesArguments>("read_messages", R"({"messageIds":["GUID-1","GUID-2"]})",
                                         {{"GUID-1", "GUID-2"}}),
        roundTrip<ReadMessagesArguments>("read_messages empty", R"({"messageIds":[]})", {}),
        roundTrip<SendMessageArguments>("send_message",
                                        R"({"chatId":"chat_0a1b","text":"On my way"})",
                                        {"chat_0a1b", "On my way"}),
        roundTrip<StartChatArguments>("start_chat", R"({"to":"+15550100","text":"Hi"})",
                                      {"+15550100", "Hi"}),
        roundTrip<ViewMessagePhotosArguments>("view_message_photos",
                                              R"({"attachmentIds":["a","b","c","d","e"]})",
                                              {{"a", "b", "c", "d", "e"}}),
        // results
        roundTrip<ChatSummary>("chat summary full", kFullChatJson, kFullChat),
        roundTrip<ChatSummary>("chat summary bare", kBareChatJson, kBareChat),
        roundTrip<ListChatsResult>(
            "list_chats result",
            std::string(R"({"chats":[)") + kFullChatJson + "," + kBareChatJson + "]}",
            {{kFullChat, kBareChat}}),
        roundTrip<ListChatsResult>("list_chats result empty", R"({"chats":[]})", {}),
        roundTrip<MessageItem>("message full", kFullItemJson, kFullItem),
        roundTrip<MessageItem>("message bare", kBareItemJson, kBareItem),
        roundTrip<ReadChatResult>(
            "read_chat result",
            std::string(R"({"chatName":"Climbing","hasMore":true,"messages":[)") + kFullItemJson +
                "," + kBareItemJson + "]}",
            {"Climbing", {kFullItem, kBareItem}, true}),
        roundTrip<ReadChatResult>("read_chat result empty",
                                  R"({"chatName":"Ann","messages":[],"hasMore":false})",
                                  {"Ann", {}, false}),
        roundTrip<MessagesResult>("messages result",
                                  std::string(R"({"messages":[)") + kBareItemJson + "]}",
                                  {{kBareItem}}),
        roundTrip<MessagesResult>("messages result empty", R"({"messages":[]})", {}),
        roundTrip<SendMessageResult>(
            "send_message result",
            R"({"messageId":"GUID-3","status":"DELIVERED","chatName":"Climbing"})",
            {"GUID-3", SendStatus::delivered, "Climbing"}),
        roundTrip<StartChatResult>(
            "start_chat result",
            R"({"chatId":"chat_ff","messageId":"GUID-4","status":"SENT","chatName":"Bo","newChat":true})",
            {"chat_ff", "GUID-4", SendStatus::sent, "Bo", true}),
        roundTrip<MessagePhoto>("message photo", kPhotoJson, kPhoto),
        roundTrip<ViewMessagePhotosResult>(
            "view_message_photos result",
            std::string(R"({"photos":[)") + kPhotoJson +
                R"(],"skipped":[{"attachmentId":"att-2","reason":"That file isn't on this Mac."}]})",
            {{kPhoto}, {{"att-2", "That file isn't on this Mac."}}}),
        roundTrip<ViewMessagePhotosResult>("view_message_photos result empty",
                                           R"({"photos":[],"skipped":[]})", {}),
        roundTrip<ChatChoice>(
            "chat choice full", kFullChoiceJson,
            {"chat_0a1b", "Climbing", ChatKind::group, ChatService::rcs, true, 1718000000000}),
        roundTrip<ChatChoice>(
            "chat choice bare",
            R"({"chatId":"chat_ff","name":"Bo","kind":"DIRECT","service":"iMessage","texted":false})",
            {"chat_ff", "Bo", ChatKind::direct, ChatService::iMessage, false, std::nullopt}),
        roundTrip<ChatChoicesResult>(
            "chat choices", std::string(R"({"chats":[)") + kFullChoiceJson + "]}",
            {{{"chat_0a1b", "Climbing", ChatKind::group, ChatService::rcs, true, 1718000000000}}}),
        roundTrip<ChatChoicesResult>("chat choices empty", R"({"chats":[]})", {}),
        roundTrip<MessageReceivedEventData>("message.received", R"({"chatId":"chat_0a1b"})",
                                            {"chat_0a1b"}),
    });
}

// What reads but does not write back the same: nulls, whole numbers with a zero fraction, keys
// the record does not know, values no record checks.
TEST(MessagesSchemaTest, LenientReadings) {
    // Null is accepted for optional keys only; ReadFailures holds the required ones. 5.0 reads as
    // 5 because nothing is lost, while 2.5 fails there. Limits of 0 and 1000 and an empty text
    // come through unchanged, so ranges and blank texts are left to the code that uses the record.
    // In the nested withKey call the inner one adds a null text to the bare message and the outer
    // one adds a null reply to that result, and both nulls must read like the absent keys of
    // kBareItem.
    runJsonCases({
        readsAs<ReadChatArguments>("null optionals",
                                   R"({"chatId":"c","limit":null,"beforeMessageId":null})",
                                   {"c", std::nullopt, std::nullopt}),
        readsAs<ReadChatArguments>("zero fraction", R"({"chatId":"c","limit":5.0})",
                                   {"c", std::nullopt, 5}),
        readsAs<SendMessageArguments>("unknown key", R"({"chatId":"c","text":"t","urgent":[1]})",
                                      {"c", "t"}),
        readsAs<ListChatsArguments>("limit 0", R"({"limit":0})", {std::nullopt, 0}),
        readsAs<ListChatsArguments>("limit 1000", R"({"limit":1000})", {std::nullopt, 1000}),
        readsAs<SendMessageArguments>("empty text", R"({"chatId":"c","text":""})", {"c", ""}),
        readsAs<MessageItem>(
            "null text and reply",
            withKey(withKey(kBareItemJson, "text", "null"), "replyToMessageId", "null"), kBareItem),
        readsAs<ChatSummary>("null last message",
                             withKey(kBareChatJson, "lastMessageAtMilliseconds", "null"),
                             kBareChat),
    });
}

// The last argument of a case is the path at which reading must fail. An empty path means the
// value itself, here an array in place of an object. A name is a key, a dot steps into a nested
// record, and a number in brackets is a position counted from 0: in ["GUID-1",2] the second entry
// is wrong, so the path is messageIds[1].
TEST(MessagesSchemaTest, ReadFailures) {
    // Cases built with withKey or withoutKey start from a valid fixture and change one key, so the
    // failure can come from that key alone. Nothing is converted between kinds: "5" is no integer,
    // and 1 is no Boolean. A required key fails alike when it is absent and when it is null, and
    // that includes lists, which must be sent even when empty. In the case with one bad chat the
    // first chat is valid, so the path has to point to chats[1].
    runJsonCases({
        // wrong kind
        readFails<ListChatsArguments>("arguments not an object", "[]", ""),
        readFails<ListChatsArguments>("query a number", R"({"query":5})", "query"),
        readFails<ReadChatArguments>("chatId a number", R"({"chatId":7})", "chatId"),
        readFails<ReadChatArguments>("limit a text", R"({"chatId":"c","limit":"5"})", "limit"),
        readFails<ReadChatArguments>("limit a Boolean", R"({"chatId":"c","limit":true})", "limit"),
        readFails<ReadMessagesArguments>("ids a text", R"({"messageIds":"GUID-1"})", "messageIds"),
        readFails<ReadMessagesArguments>("bad id", R"({"messageIds":["GUID-1",2]})",
                                         "messageIds[1]"),
        readFails<SendMessageArguments>("text a Boolean", R"({"chatId":"c","text":true})", "text"),
        readFails<ChatSummary>("canSend a text", withKey(kFullChatJson, "canSend", R"("true")"),
                               "canSend"),
        readFails<MessageItem>("fromMe a number", withKey(kFullItemJson, "fromMe", "1"), "fromMe"),
        readFails<MessagePhoto>("image a text", withKey(kPhotoJson, "image", R"("/9j/")"), "image"),
        // missing or null required key
        readFails<ReadChatArguments>("no chatId", R"({"limit":5})", "chatId"),
        readFails<ReadChatArguments>("null chatId", R"({"chatId":null})", "chatId"),
        readFails<SearchMessagesArguments>("no query", R"({"chatId":"c"})", "query"),
        readFails<ViewMessagePhotosArguments>("no ids", "{}", "attachmentIds"),
        readFails<SendMessageArguments>("no text", R"({"chatId":"c"})", "text"),
        readFails<StartChatArguments>("no recipient", R"({"text":"Hi"})", "to"),
        readFails<ChatSummary>("null participants", withKey(kFullChatJson, "participants", "null"),
                               "participants"),
        readFails<MessageItem>("no attachments", withoutKey(kBareItemJson, "attachments"),
                               "attachments"),
        readFails<MessageItem>("reaction without sender",
                               withKey(kBareItemJson, "reactions", R"([{"kind":"LIKE"}])"),
                               "reactions[0].from"),
        readFails<MessageItem>(
            "attachment without downloaded",
            withKey(kBareItemJson, "attachments", R"([{"name":"a.pdf","kind":"FILE"}])"),
            "attachments[0].downloaded"),
        readFails<ReadChatResult>("no hasMore", R"({"chatName":"c","messages":[]})", "hasMore"),
        readFails<StartChatResult>(
            "no newChat", R"({"chatId":"c","messageId":"m","status":"SENT","chatName":"n"})",
            "newChat"),
        readFails<MessagePhoto>(
            "image without height",
            withKey(kPhotoJson, "image", R"({"data":"","mimeType":"image/jpeg","width":1})"),
            "image.height"),
        readFails<ViewMessagePhotosResult>("no skipped", R"({"photos":[]})", "skipped"),
        readFails<ChatChoice>("no texted", withoutKey(kFullChoiceJson, "texted"), "texted"),
        readFails<MessageReceivedEventData>("no chatId", "{}", "chatId"),
        // enumeration text in another letter case, or with a blank
        readFails<ChatSummary>("service sms", withKey(kFullChatJson, "service", R"("sms")"),
                               "service"),
        readFails<ChatSummary>("service IMESSAGE",
                               withKey(kFullChatJson, "service", R"("IMESSAGE")"), "service"),
        readFails<ChatSummary>("service with a blank",
                               withKey(kFullChatJson, "service", R"(" SMS")"), "service"),
        readFails<ChatSummary>("kind group", withKey(kFullChatJson, "kind", R"("group")"), "kind"),
        readFails<ChatChoice>("service Imessage",
                              withKey(kFullChoiceJson, "service", R"("Imessage")"), "service"),
        readFails<ListChatsResult>("one bad chat",
                                   std::string(R"({"chats":[)") + kBareChatJson + "," +
                                       withKey(kFullChatJson, "service", R"("Rcs")") + "]}",
                                   "chats[1].service"),
        readFails<MessageItem>("attachment kind image",
                               withKey(kBareItemJson, "attachments",
                                       R"([{"name":"a","kind":"image","downloaded":true}])"),
                               "attachments[0].kind"),
        readFails<SendMessageResult>(
            "status sent", R"({"messageId":"m","status":"sent","chatName":"n"})", "status"),
        // a fraction in an integer
        readFails<SearchMessagesArguments>("since 1.5", R"({"query":"q","sinceMilliseconds":1.5})",
                                           "sinceMilliseconds"),
        readFails<ListChatsArguments>("limit 2.5", R"({"limit":2.5})", "limit"),
        readFails<MessageItem>("sent at a fraction",
                               withKey(kBareItemJson, "sentAtMilliseconds", "1718000000000.5"),
                               "sentAtMilliseconds"),
        readFails<MessagePhoto>(
            "width a fraction",
            withKey(kPhotoJson, "image",
                    R"({"data":"","mimeType":"image/jpeg","width":1.5,"height":1})"),
            "image.width"),
        readFails<ChatChoice>("last message a fraction",
                              withKey(kFullChoiceJson, "lastMessageAtMilliseconds", "0.5"),
                              "lastMessageAtMilliseconds"),
    });
}

// Repeats some of the checks on JSONValue trees, a second way in and out of the records that has
// to follow the same rules as JSON text.
TEST(MessagesSchemaTest, ThroughDynamicValues) {
    // The connector reads a call's arguments object and writes its results as JSONValues.
    const JSONValue arguments =
        JSONObject{{"query", "dinner"}, {"sinceMilliseconds", 1718000000000}, {"limit", 10.0}};
    // The limit was stored as the floating-point 10.0 and must arrive as the integer 10, as 5.0
    // does when read from text. The object has no chatId, so that member is expected to be empty.
    const auto search = arguments.decoded<SearchMessagesArguments>();
    EXPECT_EQ(search, (SearchMessagesArguments{"dinner", std::nullopt, 1718000000000, 10}));

    const JSONValue data = JSONValue::encoding(MessageReceivedEventData{"chat_0a1b"});
    // ASSERT ends the test here if the value is not an object, before the next line follows the
    // result of ifObject().
    ASSERT_TRUE(data.isObject());
    // Exactly one key: the event tells which chat received something and carries no sender or
    // message text.
    EXPECT_EQ(data.ifObject()->size(), 1u);
    EXPECT_EQ(data.find("chatId")->stringValue(), "chat_0a1b");

    const JSONValue item = JSONValue::encoding(kBareItem);
    // An unset optional is left out and not written as null. The reader would accept either, so
    // only a look at the written object can tell the two apart.
    EXPECT_FALSE(item.ifObject()->contains("text"));
    EXPECT_FALSE(item.ifObject()->contains("replyToMessageId"));
    // Empty lists are written all the same. Reading a message fails without its attachments key,
    // so a writer that dropped empty lists would produce JSON that its own reader refuses.
    EXPECT_EQ(item.find("attachments")->arrayValue(), JSONArray{});
    EXPECT_EQ(item.find("reactions")->arrayValue(), JSONArray{});
}

// Checks that reactions and services can be kept in unordered sets, which needs a hash that agrees
// with equality.
TEST(MessagesSchemaTest, ReactionsHash) {
    // The photo's image type must be the very same type as ToolImage and not a lookalike, so that
    // one can be used as the other without conversion. A change breaks the build, not the test
    // run.
    static_assert(std::is_same_v<MessagePhotoImage, ToolImage>);
    // Four entries go in and three remain. The repeated {"me", "LOVE"} merges, while {"Ann",
    // "LOVE"} and {"me", "LIKE"} each differ from it in one member and stay, so both sender and
    // kind count for equality.
    const std::unordered_set<MessageReaction> reactions{
        {"me", "LOVE"}, {"me", "LOVE"}, {"Ann", "LOVE"}, {"me", "LIKE"}};
    EXPECT_EQ(reactions.size(), 3u);
    // Two equal reactions built separately must hash alike; otherwise a set could keep both or
    // fail to find one.
    EXPECT_EQ(std::hash<MessageReaction>{}({"me", "LOVE"}),
              std::hash<MessageReaction>{}({"me", "LOVE"}));
    const std::unordered_set<ChatService> services{ChatService::sms, ChatService::sms};
    EXPECT_EQ(services.size(), 1u);
}

}  // namespace
}  // namespace orvell

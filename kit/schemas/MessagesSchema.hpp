#pragma once

// The Messages connector's tools as AI apps see them: the tool names in manifest order, which of
// them send, the one event, the limits, and every argument and result record with its JSON keys.
//
// The records are plain values: reading fails only on a missing or null required key, a value of
// the wrong JSON type (a fraction in an integer included), an unknown enumeration text or a bad
// array element. They never fill in defaults and never check limits: the connector does both.
// An unset optional key is left out when written; lists are always written, [] when empty.
//
// Identifiers are texts an app passes back unchanged: chats by the connector's opaque "chat_..."
// identifier, messages and attachments by the Messages database's own GUID texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/schemas/ToolImage.hpp"

namespace orvell {

// ---- tools ----

// The Messages tools, in the order the connector's manifest lists them. Found from a call's
// `tool` text with fromRawValue<MessagesTool> (exact match of the whole text).
enum class MessagesTool {
    listChats,
    readChat,
    searchMessages,
    readMessages,
    sendMessage,
    startChat,
    viewMessagePhotos,
};

template <>
struct JsonEnum<MessagesTool> {
    static constexpr std::array<EnumCase<MessagesTool>, 7> cases{{
        {MessagesTool::listChats, "list_chats"},
        {MessagesTool::readChat, "read_chat"},
        {MessagesTool::searchMessages, "search_messages"},
        {MessagesTool::readMessages, "read_messages"},
        {MessagesTool::sendMessage, "send_message"},
        {MessagesTool::startChat, "start_chat"},
        {MessagesTool::viewMessagePhotos, "view_message_photos"},
    }};
};

// True for the tools that send a message ("send_message", "start_chat").
bool isWrite(MessagesTool tool);

// ---- event ----

struct MessagesEvent {
    MessagesEvent() = delete;
    // Raised for a newly received message; its data is a MessageReceivedEventData.
    static constexpr std::string_view messageReceived = "message.received";
};

struct MessageReceivedEventData {
    std::string chatId;

    bool operator==(const MessageReceivedEventData&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("chatId", &MessageReceivedEventData::chatId)};
    }
};

// ---- enumerations ----

enum class ChatKind { direct, group };

template <>
struct JsonEnum<ChatKind> {
    static constexpr std::array<EnumCase<ChatKind>, 2> cases{{
        {ChatKind::direct, "DIRECT"},
        {ChatKind::group, "GROUP"},
    }};
};

enum class ChatService { iMessage, sms, rcs };

template <>
struct JsonEnum<ChatService> {
    static constexpr std::array<EnumCase<ChatService>, 3> cases{{
        {ChatService::iMessage, "iMessage"},
        {ChatService::sms, "SMS"},
        {ChatService::rcs, "RCS"},
    }};
};

enum class AttachmentKind { image, video, audio, file };

template <>
struct JsonEnum<AttachmentKind> {
    static constexpr std::array<EnumCase<AttachmentKind>, 4> cases{{
        {AttachmentKind::image, "IMAGE"},
        {AttachmentKind::video, "VIDEO"},
        {AttachmentKind::audio, "AUDIO"},
        {AttachmentKind::file, "FILE"},
    }};
};

enum class SendStatus { sent, delivered };

template <>
struct JsonEnum<SendStatus> {
    static constexpr std::array<EnumCase<SendStatus>, 2> cases{{
        {SendStatus::sent, "SENT"},
        {SendStatus::delivered, "DELIVERED"},
    }};
};

// ---- arguments ----

// "list_chats", for a calling app and for the rules editor alike.
struct ListChatsArguments {
    static constexpr std::int64_t maximumLimit = 50;

    std::optional<std::string> query;
    std::optional<std::int64_t> limit;

    bool operator==(const ListChatsArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("query", &ListChatsArguments::query),
            field("limit", &ListChatsArguments::limit),
        };
    }
};

// "read_chat": one page of a chat, newest first, optionally older than a given message.
struct ReadChatArguments {
    static constexpr std::int64_t maximumLimit = 50;

    std::string chatId;
    std::optional<std::string> beforeMessageId;
    std::optional<std::int64_t> limit;

    bool operator==(const ReadChatArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("chatId", &ReadChatArguments::chatId),
            field("beforeMessageId", &ReadChatArguments::beforeMessageId),
            field("limit", &ReadChatArguments::limit),
        };
    }
};

struct SearchMessagesArguments {
    static constexpr std::int64_t maximumLimit = 25;

    std::string query;
    std::optional<std::string> chatId;
    std::optional<std::int64_t> sinceMilliseconds;
    std::optional<std::int64_t> limit;

    bool operator==(const SearchMessagesArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("query", &SearchMessagesArguments::query),
            field("chatId", &SearchMessagesArguments::chatId),
            field("sinceMilliseconds", &SearchMessagesArguments::sinceMilliseconds),
            field("limit", &SearchMessagesArguments::limit),
        };
    }
};

struct ReadMessagesArguments {
    static constexpr std::int64_t maximumCount = 50;

    std::vector<std::string> messageIds;

    bool operator==(const ReadMessagesArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("messageIds", &ReadMessagesArguments::messageIds)};
    }
};

struct SendMessageArguments {
    std::string chatId;
    std::string text;

    bool operator==(const SendMessageArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("chatId", &SendMessageArguments::chatId),
            field("text", &SendMessageArguments::text),
        };
    }
};

// "start_chat": `to` is a name from Contacts, a phone number or an email address.
struct StartChatArguments {
    std::string to;
    std::string text;

    bool operator==(const StartChatArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("to", &StartChatArguments::to),
            field("text", &StartChatArguments::text),
        };
    }
};

struct ViewMessagePhotosArguments {
    static constexpr std::int64_t maximumCount = 4;

    std::vector<std::string> attachmentIds;

    bool operator==(const ViewMessagePhotosArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("attachmentIds", &ViewMessagePhotosArguments::attachmentIds)};
    }
};

// ---- results ----

// One chat the calling app may see.
struct ChatSummary {
    std::string chatId;
    std::string name;
    ChatKind kind = ChatKind::direct;
    ChatService service = ChatService::iMessage;
    std::vector<std::string> participants;
    std::optional<std::int64_t> lastMessageAtMilliseconds;  // none when the chat has no messages
    bool canSend = false;

    bool operator==(const ChatSummary&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("chatId", &ChatSummary::chatId),
            field("name", &ChatSummary::name),
            field("kind", &ChatSummary::kind),
            field("service", &ChatSummary::service),
            field("participants", &ChatSummary::participants),
            field("lastMessageAtMilliseconds", &ChatSummary::lastMessageAtMilliseconds),
            field("canSend", &ChatSummary::canSend),
        };
    }
};

struct ListChatsResult {
    std::vector<ChatSummary> chats;

    bool operator==(const ListChatsResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("chats", &ListChatsResult::chats)};
    }
};

struct MessageAttachment {
    std::string name;
    AttachmentKind kind = AttachmentKind::file;
    bool downloaded = false;
    // Given only for an image or video whose file is on this computer.
    std::optional<std::string> attachmentId;

    bool operator==(const MessageAttachment&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("name", &MessageAttachment::name),
            field("kind", &MessageAttachment::kind),
            field("downloaded", &MessageAttachment::downloaded),
            field("attachmentId", &MessageAttachment::attachmentId),
        };
    }
};

// `kind` is "LOVE", "LIKE", "DISLIKE", "LAUGH", "EMPHASIZE", "QUESTION" or the emoji itself:
// plain text, so new reaction kinds pass through.
struct MessageReaction {
    std::string from;
    std::string kind;

    bool operator==(const MessageReaction&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("from", &MessageReaction::from),
            field("kind", &MessageReaction::kind),
        };
    }
};

// One message. `from` is "me" for the person's own messages, otherwise a contact name, a phone
// number or an email address.
struct MessageItem {
    std::string messageId;
    std::string chatId;
    std::string from;
    bool fromMe = false;
    std::int64_t sentAtMilliseconds = 0;
    std::optional<std::string> text;
    std::vector<MessageAttachment> attachments;
    std::vector<MessageReaction> reactions;
    std::optional<std::string> replyToMessageId;
    bool edited = false;

    bool operator==(const MessageItem&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("messageId", &MessageItem::messageId),
            field("chatId", &MessageItem::chatId),
            field("from", &MessageItem::from),
            field("fromMe", &MessageItem::fromMe),
            field("sentAtMilliseconds", &MessageItem::sentAtMilliseconds),
            field("text", &MessageItem::text),
            field("attachments", &MessageItem::attachments),
            field("reactions", &MessageItem::reactions),
            field("replyToMessageId", &MessageItem::replyToMessageId),
            field("edited", &MessageItem::edited),
        };
    }
};

struct ReadChatResult {
    std::string chatName;
    std::vector<MessageItem> messages;
    bool hasMore = false;

    bool operator==(const ReadChatResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("chatName", &ReadChatResult::chatName),
            field("messages", &ReadChatResult::messages),
            field("hasMore", &ReadChatResult::hasMore),
        };
    }
};

// "search_messages" and "read_messages".
struct MessagesResult {
    std::vector<MessageItem> messages;

    bool operator==(const MessagesResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("messages", &MessagesResult::messages)};
    }
};

// `status` is DELIVERED when the database already marks the message delivered at confirmation.
struct SendMessageResult {
    std::string messageId;
    SendStatus status = SendStatus::sent;
    std::string chatName;

    bool operator==(const SendMessageResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("messageId", &SendMessageResult::messageId),
            field("status", &SendMessageResult::status),
            field("chatName", &SendMessageResult::chatName),
        };
    }
};

struct StartChatResult {
    std::string chatId;
    std::string messageId;
    SendStatus status = SendStatus::sent;
    std::string chatName;
    bool newChat = false;  // true when the message started a chat that did not exist

    bool operator==(const StartChatResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("chatId", &StartChatResult::chatId),
            field("messageId", &StartChatResult::messageId),
            field("status", &StartChatResult::status),
            field("chatName", &StartChatResult::chatName),
            field("newChat", &StartChatResult::newChat),
        };
    }
};

// The picture of a shown attachment ("image/jpeg" from the Messages connector); for a video, a
// still frame. Same keys as every other image in tool results.
using MessagePhotoImage = ToolImage;

struct MessagePhoto {
    std::string attachmentId;
    std::string messageId;
    std::string chatId;
    std::string name;
    AttachmentKind kind = AttachmentKind::image;
    MessagePhotoImage image;

    bool operator==(const MessagePhoto&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("attachmentId", &MessagePhoto::attachmentId),
            field("messageId", &MessagePhoto::messageId),
            field("chatId", &MessagePhoto::chatId),
            field("name", &MessagePhoto::name),
            field("kind", &MessagePhoto::kind),
            field("image", &MessagePhoto::image),
        };
    }
};

// An attachment that was asked for and left out, with one sentence saying why.
struct SkippedMessagePhoto {
    std::string attachmentId;
    std::string reason;

    bool operator==(const SkippedMessagePhoto&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("attachmentId", &SkippedMessagePhoto::attachmentId),
            field("reason", &SkippedMessagePhoto::reason),
        };
    }
};

struct ViewMessagePhotosResult {
    std::vector<MessagePhoto> photos;
    std::vector<SkippedMessagePhoto> skipped;

    bool operator==(const ViewMessagePhotosResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("photos", &ViewMessagePhotosResult::photos),
            field("skipped", &ViewMessagePhotosResult::skipped),
        };
    }
};

// One chat offered to the rules editor; `chatId` is the value a rule stores.
struct ChatChoice {
    std::string chatId;
    std::string name;
    ChatKind kind = ChatKind::direct;
    ChatService service = ChatService::iMessage;
    bool texted = false;  // the person has sent at least one message in it
    std::optional<std::int64_t> lastMessageAtMilliseconds;

    bool operator==(const ChatChoice&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("chatId", &ChatChoice::chatId),
            field("name", &ChatChoice::name),
            field("kind", &ChatChoice::kind),
            field("service", &ChatChoice::service),
            field("texted", &ChatChoice::texted),
            field("lastMessageAtMilliseconds", &ChatChoice::lastMessageAtMilliseconds),
        };
    }
};

// "list_chats" for a call that names no calling app (the rules editor).
struct ChatChoicesResult {
    static constexpr std::int64_t maximumLimit = 500;

    std::vector<ChatChoice> chats;

    bool operator==(const ChatChoicesResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("chats", &ChatChoicesResult::chats)};
    }
};

}  // namespace orvell

template <>
struct std::hash<orvell::MessageReaction> {
    std::size_t operator()(const orvell::MessageReaction& reaction) const noexcept;
};

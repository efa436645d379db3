#pragma once

// The rows the connector reads from the Messages database, as plain values that may outlive the
// read: chats, messages with their chat and sender, attachments, and the key that pages message
// lists newest first. Dates are the database's own values (see AppleDate).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/Bytes.hpp"

namespace orvell::messages {

struct ChatRow {
    std::int64_t rowID = 0;
    // Never empty in rows that MessagesReader::chats gives.
    std::string guid{};
    std::optional<std::int64_t> style{};
    std::optional<std::string> displayName{};
    std::optional<std::string> serviceName{};
    // The newest date of the chat's messages.
    std::optional<std::int64_t> lastMessageDate{};
    // Handle ids of the participants, in handle ROWID order.
    std::vector<std::string> participantHandles{};
    // The chat holds at least one message the person sent.
    bool textedByMe = false;

    // Style 43 when there is a style; otherwise more than one participant.
    bool isGroup() const;

    bool operator==(const ChatRow&) const = default;
};

struct MessageRow {
    std::int64_t rowID = 0;
    std::string guid{};
    // None when the message has no chat link.
    std::optional<std::int64_t> chatRowID{};
    std::optional<std::string> text{};
    // The archived rich-text body (see AttributedBodyDecoder).
    std::optional<Bytes> attributedBody{};
    // The id of the message's handle.
    std::optional<std::string> senderHandle{};
    std::int64_t date = 0;
    std::optional<std::int64_t> dateEdited{};
    // Set when the message was unsent.
    std::optional<std::int64_t> dateRetracted{};
    bool isFromMe = false;
    bool isDelivered = false;
    // 0 is content; 2000...3999 are reactions.
    std::int64_t associatedMessageType = 0;
    std::optional<std::string> associatedMessageGUID{};
    std::optional<std::string> associatedMessageEmoji{};
    // The guid of the message that starts this one's thread.
    std::optional<std::string> threadOriginatorGUID{};
    // 0 is content; anything else a system item.
    std::int64_t itemType = 0;
    bool hasAttachments = false;

    bool isContent() const { return associatedMessageType == 0 && itemType == 0; }
    bool wasUnsent() const { return dateRetracted.has_value() && *dateRetracted > 0; }
    bool isTapback() const { return associatedMessageType >= 2000 && associatedMessageType < 4000; }
    // The text the person sees, or none.
    std::optional<std::string> currentText() const;

    bool operator==(const MessageRow&) const = default;
};

struct AttachmentRow {
    std::int64_t messageRowID = 0;
    std::optional<std::string> guid{};
    // The attachment's file name.
    std::optional<std::string> transferName{};
    // The stored path of the file; a leading "~/" stands for the home folder (see AttachmentFiles).
    std::optional<std::string> filename{};
    std::optional<std::string> mimeType{};
    std::optional<std::string> uti{};

    bool operator==(const AttachmentRow&) const = default;
};

// A position in the newest-first order of messages: this message and everything newer lie
// before it.
struct MessageCursor {
    std::int64_t date = 0;
    std::int64_t rowID = 0;

    bool operator==(const MessageCursor&) const = default;
};

}  // namespace orvell::messages

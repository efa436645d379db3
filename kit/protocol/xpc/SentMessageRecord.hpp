#pragma once

// One message the Messages connector sent for a calling app; the application shows these and
// keeps them in its sent-message log.

#include <cstdint>
#include <optional>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct SentMessageRecord {
    // The sent message's identifier, when the connector has one.
    std::optional<std::string> messageId;
    std::string agentId;
    std::string agentName;
    // The chat as the calling app sees it.
    std::string chatId;
    std::string chatName;
    std::string text;
    std::int64_t sentAtMilliseconds = 0;
    // "SENT", "DELIVERED" or "SEND_UNCONFIRMED".
    std::string outcome;

    // The record's identity: "<sentAtMilliseconds>-<agentId>-<messageId or unconfirmed>". Not
    // written to JSON.
    std::string id() const;

    bool operator==(const SentMessageRecord&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("messageId", &SentMessageRecord::messageId),
            field("agentId", &SentMessageRecord::agentId),
            field("agentName", &SentMessageRecord::agentName),
            field("chatId", &SentMessageRecord::chatId),
            field("chatName", &SentMessageRecord::chatName),
            field("text", &SentMessageRecord::text),
            field("sentAtMilliseconds", &SentMessageRecord::sentAtMilliseconds),
            field("outcome", &SentMessageRecord::outcome),
        };
    }
};

}  // namespace orvell

#pragma once

// A send that waits for the person's approval. Every field is required.

#include <cstdint>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct SendApprovalRequest {
    std::string agentName;
    std::string chatName;
    // The message text that would be sent.
    std::string text;
    // How long the asking connector waits for the answer (the Messages connector asks with 20000).
    std::int64_t timeoutMilliseconds = 0;

    bool operator==(const SendApprovalRequest&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("agentName", &SendApprovalRequest::agentName),
            field("chatName", &SendApprovalRequest::chatName),
            field("text", &SendApprovalRequest::text),
            field("timeoutMilliseconds", &SendApprovalRequest::timeoutMilliseconds),
        };
    }
};

}  // namespace orvell

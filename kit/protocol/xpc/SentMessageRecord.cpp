/*
 * Joins three fields into an identity, which changes if messageId is filled later.
 */
#include "kit/protocol/xpc/SentMessageRecord.hpp"

namespace orvell {

std::string SentMessageRecord::id() const {
    return std::to_string(sentAtMilliseconds) + "-" + agentId + "-" +
           messageId.value_or("unconfirmed");
}

}  // namespace orvell

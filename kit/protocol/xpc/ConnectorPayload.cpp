/*
 * Wraps the header's constant id and message in an ordinary failure result, which answers a call
 * that doesn't read.
 */
#include "kit/protocol/xpc/ConnectorPayload.hpp"

namespace orvell {

ResultFrame ConnectorPayload::undecodableCallResult() {
    return ResultFrame{std::string(undecodableCallId),
                       CallOutcome::failure(ConnectorFailure{ConnectorErrorCode::invalidArgument,
                                                             std::string(undecodableCallMessage)})};
}

}  // namespace orvell

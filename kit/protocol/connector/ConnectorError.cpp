/*
 * Pairs each error code with its message through one named factory per code. Eight factories take
 * the caller's sentence, and three use a fixed one. The constructor is private, so outside code
 * goes through these factories and can't attach a code to the wrong fixed message.
 */
#include "kit/protocol/connector/ConnectorError.hpp"

namespace orvell {

const char* const ConnectorError::kPausedMessage = "The person paused Orvell on their Mac.";
const char* const ConnectorError::kNotDownloadedMessage = "That is only in iCloud, not on the Mac.";
// The outcome is left open on purpose, because a retry after a message that did go out would send
// it twice. The 8 seconds are plain text here and don't follow a change to the actual wait.
const char* const ConnectorError::kSendUnconfirmedMessage =
    "Messages accepted the message but it didn't show up within 8 seconds. It may or may not "
    "have been sent. Don't send it again without asking the person.";

ConnectorError ConnectorError::needsPermission(std::string message) {
    return {ConnectorErrorCode::needsPermission, std::move(message)};
}
ConnectorError ConnectorError::hiddenByRules(std::string message) {
    return {ConnectorErrorCode::hiddenByRules, std::move(message)};
}
ConnectorError ConnectorError::sendNotAllowed(std::string message) {
    return {ConnectorErrorCode::sendNotAllowed, std::move(message)};
}
ConnectorError ConnectorError::changeNotAllowed(std::string message) {
    return {ConnectorErrorCode::changeNotAllowed, std::move(message)};
}
ConnectorError ConnectorError::rateLimited(std::string message) {
    return {ConnectorErrorCode::rateLimited, std::move(message)};
}
ConnectorError ConnectorError::notFound(std::string message) {
    return {ConnectorErrorCode::notFound, std::move(message)};
}
ConnectorError ConnectorError::invalidArgument(std::string message) {
    return {ConnectorErrorCode::invalidArgument, std::move(message)};
}
ConnectorError ConnectorError::internalError(std::string message) {
    return {ConnectorErrorCode::internalError, std::move(message)};
}
// Two errors from this factory compare equal, since both code and message are the same.
ConnectorError ConnectorError::paused() {
    return {ConnectorErrorCode::paused, kPausedMessage};
}
ConnectorError ConnectorError::notDownloaded() {
    return {ConnectorErrorCode::notDownloaded, kNotDownloadedMessage};
}
ConnectorError ConnectorError::sendUnconfirmed() {
    return {ConnectorErrorCode::sendUnconfirmed, kSendUnconfirmedMessage};
}

}  // namespace orvell

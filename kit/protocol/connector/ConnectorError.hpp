#pragma once

// How a tool call fails: a code machines act on and one plain sentence addressed to the app.
// ConnectorError is raised inside a process; it crosses a process boundary only as the
// ConnectorFailure that `failure()` makes of it.

#include <array>
#include <exception>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

enum class ConnectorErrorCode {
    needsPermission,
    paused,
    hiddenByRules,
    sendNotAllowed,
    changeNotAllowed,
    rateLimited,
    notFound,
    notDownloaded,
    sendUnconfirmed,
    invalidArgument,
    internalError,
};

template <>
struct JsonEnum<ConnectorErrorCode> {
    static constexpr std::array<EnumCase<ConnectorErrorCode>, 11> cases{{
        {ConnectorErrorCode::needsPermission, "NEEDS_PERMISSION"},
        {ConnectorErrorCode::paused, "PAUSED"},
        {ConnectorErrorCode::hiddenByRules, "HIDDEN_BY_RULES"},
        {ConnectorErrorCode::sendNotAllowed, "SEND_NOT_ALLOWED"},
        {ConnectorErrorCode::changeNotAllowed, "CHANGE_NOT_ALLOWED"},
        {ConnectorErrorCode::rateLimited, "RATE_LIMITED"},
        {ConnectorErrorCode::notFound, "NOT_FOUND"},
        {ConnectorErrorCode::notDownloaded, "NOT_DOWNLOADED"},
        {ConnectorErrorCode::sendUnconfirmed, "SEND_UNCONFIRMED"},
        {ConnectorErrorCode::invalidArgument, "INVALID_ARGUMENT"},
        {ConnectorErrorCode::internalError, "INTERNAL"},
    }};
    // A code this version does not know still reads, as an INTERNAL failure keeping its message.
    static constexpr ConnectorErrorCode unknown = ConnectorErrorCode::internalError;
};

struct ConnectorFailure {
    ConnectorErrorCode code = ConnectorErrorCode::internalError;
    std::string message;

    bool operator==(const ConnectorFailure&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("code", &ConnectorFailure::code),
                          field("message", &ConnectorFailure::message)};
    }
};

class ConnectorError : public std::exception {
public:
    static ConnectorError needsPermission(std::string message);
    static ConnectorError hiddenByRules(std::string message);
    static ConnectorError sendNotAllowed(std::string message);
    static ConnectorError changeNotAllowed(std::string message);
    static ConnectorError rateLimited(std::string message);
    static ConnectorError notFound(std::string message);
    static ConnectorError invalidArgument(std::string message);
    static ConnectorError internalError(std::string message);
    static ConnectorError paused();
    static ConnectorError notDownloaded();
    static ConnectorError sendUnconfirmed();

    static const char* const kPausedMessage;
    static const char* const kNotDownloadedMessage;
    static const char* const kSendUnconfirmedMessage;

    ConnectorErrorCode code() const { return code_; }
    const std::string& errorDescription() const { return message_; }
    ConnectorFailure failure() const { return ConnectorFailure{code_, message_}; }
    const char* what() const noexcept override { return message_.c_str(); }

    // Every code has exactly one case, so the code names the case.
    bool operator==(const ConnectorError& other) const {
        return code_ == other.code_ && message_ == other.message_;
    }

private:
    ConnectorError(ConnectorErrorCode code, std::string message)
        : code_(code), message_(std::move(message)) {}

    ConnectorErrorCode code_;
    std::string message_;
};

}  // namespace orvell

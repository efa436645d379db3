#pragma once

// A browser extension's answer to one command, with the reason when it failed. An absent or
// null "value" reads as none, so a JSON null value does not survive a round trip; unset
// optionals are left out when written.

#include <optional>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct ExtensionFailure {
    std::string code;
    std::string message;

    bool operator==(const ExtensionFailure&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("code", &ExtensionFailure::code),
            field("message", &ExtensionFailure::message),
        };
    }
};

struct ExtensionResult {
    // The command answered.
    std::string commandId;
    bool ok = false;
    std::optional<JSONValue> value;
    std::optional<ExtensionFailure> error;

    bool operator==(const ExtensionResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("commandId", &ExtensionResult::commandId),
            field("ok", &ExtensionResult::ok),
            field("value", &ExtensionResult::value),
            field("error", &ExtensionResult::error),
        };
    }
};

}  // namespace orvell

#pragma once

// One command queued for a browser extension. Every key is required; "arguments" is a JSON
// object, possibly empty.

#include <string>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct ExtensionCommand {
    std::string commandId;
    std::string action;
    JSONObject arguments;

    bool operator==(const ExtensionCommand&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("commandId", &ExtensionCommand::commandId),
            field("action", &ExtensionCommand::action),
            field("arguments", &ExtensionCommand::arguments),
        };
    }
};

}  // namespace orvell

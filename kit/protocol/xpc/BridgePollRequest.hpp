#pragma once

// The extension side's long poll for work at the browser bridge, and the commands it gets back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/connector/BrowserKind.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/xpc/ExtensionCommand.hpp"

namespace orvell {

struct BridgePollRequest {
    // The longest hold a poll can get; the bridge bounds the requested wait to 0 up to this. The
    // client sends whatever it is given.
    static constexpr std::int64_t maximumWaitMilliseconds = 25000;

    BrowserKind browser = BrowserKind::safari;
    // Left out when none.
    std::optional<std::string> extensionVersion;
    // How long the bridge may hold the poll when nothing is queued.
    std::int64_t waitMilliseconds = 0;

    bool operator==(const BridgePollRequest&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("browser", &BridgePollRequest::browser),
            field("extensionVersion", &BridgePollRequest::extensionVersion),
            field("waitMilliseconds", &BridgePollRequest::waitMilliseconds),
        };
    }
};

struct BridgePollReply {
    // Possibly empty, never absent.
    std::vector<ExtensionCommand> commands;

    bool operator==(const BridgePollReply&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("commands", &BridgePollReply::commands),
        };
    }
};

}  // namespace orvell

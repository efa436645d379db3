#pragma once

// The Mac's first frame on every connection: who is speaking and what its connectors offer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/frames/DeviceProtocol.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct HelloFrame {
    std::int64_t protocolVersion = DeviceProtocol::version;
    std::string appVersion;
    std::string osVersion;
    std::vector<ConnectorManifest> connectors;
    // The Apple account known to the Messages agent; the key is left out when there is none.
    std::optional<std::string> appleAccount;

    bool operator==(const HelloFrame&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("protocolVersion", &HelloFrame::protocolVersion),
            field("appVersion", &HelloFrame::appVersion),
            field("osVersion", &HelloFrame::osVersion),
            field("connectors", &HelloFrame::connectors),
            field("appleAccount", &HelloFrame::appleAccount),
        };
    }
};

}  // namespace orvell

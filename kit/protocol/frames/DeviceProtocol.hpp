#pragma once

// The constants of the device protocol, and the WebSocket close codes with which the service ends
// a connection for a reason of its own.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvell {

struct DeviceProtocol {
    // The protocol version this Mac speaks; sent in hello.
    static constexpr std::int64_t version = 1;
    // The whole heartbeat frame the Mac sends, and the service's whole answer to it.
    static constexpr std::string_view pingText = R"({"type":"ping"})";
    static constexpr std::string_view pongText = R"({"type":"pong"})";
    // Seconds between two heartbeats.
    static constexpr double pingIntervalSeconds = 30.0;
};

enum class DeviceCloseCode : std::uint16_t {
    replaced = 4000,          // another connection from this Mac took over
    disconnected = 4001,      // the person disconnected this Mac on the web
    protocolMismatch = 4002,  // the service doesn't speak this version; the reason says why
};

// The member for one of the three codes; none for every other close code (an ordinary drop).
constexpr std::optional<DeviceCloseCode> deviceCloseCode(std::int64_t code) {
    switch (code) {
        case 4000:
            return DeviceCloseCode::replaced;
        case 4001:
            return DeviceCloseCode::disconnected;
        case 4002:
            return DeviceCloseCode::protocolMismatch;
        default:
            return std::nullopt;
    }
}

constexpr int rawValue(DeviceCloseCode code) {
    return static_cast<int>(code);
}

}  // namespace orvell

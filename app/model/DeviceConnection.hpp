#pragma once

// DeviceConnection: the application's one WebSocket to the service. It connects with the device
// token, turns every message into a WorkerFrame for `onFrame`, writes MacFrames, pings every 30
// seconds and counts the connection dropped after more than 75 seconds of silence, and reports
// exactly one ConnectionEnd for each connection that ends by itself. It lives on the main loop.
//
// Every asynchronous continuation carries the generation it started under and does nothing once
// the generation has moved on (connect and teardown move it), so a replaced socket can never end
// the current one. Made with `make` (continuations hold it weakly).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/model/ConnectionEnd.hpp"
#include "kit/protocol/frames/MacFrame.hpp"
#include "kit/protocol/frames/WorkerFrame.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/net/WebSocketClient.hpp"
#include "platform/runtime/MainLoop.hpp"

namespace orvell::app {

class DeviceConnection : public std::enable_shared_from_this<DeviceConnection> {
public:
    static constexpr std::chrono::seconds heartbeatInterval{30};
    // Strictly more than this without any message drops the connection.
    static constexpr std::chrono::seconds silenceLimit{75};
    static constexpr std::uint16_t teardownCloseCode = 1000;
    static constexpr const char* silenceText = "No answer from Orvell for 75 seconds.";

    // `session` makes the sockets; `bundleIdentifier` names the log lines' program.
    static std::shared_ptr<DeviceConnection> make(MainLoop& loop,
                                                  std::shared_ptr<WebSocketSession> session,
                                                  std::string bundleIdentifier);

    DeviceConnection(const DeviceConnection&) = delete;
    DeviceConnection& operator=(const DeviceConnection&) = delete;

    // Set before the first connect; called on the main loop.
    std::function<void()> onOpen;
    std::function<void(WorkerFrame)> onFrame;
    std::function<void(ConnectionEnd)> onEnd;

    // Tears down any current connection, then starts one to `url` with the device token, and
    // calls `onOpen` at once (before the handshake; a refused upgrade arrives later as an end).
    void connect(const std::string& url, const std::string& deviceToken);
    // Closes the current connection with 1000, reporting no end.
    void teardown();
    // Writes the frame; fire and forget. A frame that doesn't encode is logged and dropped.
    void send(const MacFrame& frame);
    // Writes the frame, then closes as soon as it was handed off or `deadlineSeconds` passed,
    // and calls `completion` once (never when the connection ends or is replaced first).
    void sendWithDeadline(const MacFrame& frame, double deadlineSeconds,
                          std::function<void()> completion);

    bool isOpen() const { return task_ != nullptr; }
    std::int64_t generation() const { return generation_; }

private:
    DeviceConnection(MainLoop& loop, std::shared_ptr<WebSocketSession> session,
                     std::string bundleIdentifier);

    void armReceive(std::int64_t g);
    void handleMessage(WebSocketMessage message);
    void startHeartbeat(std::int64_t g);
    void tick(std::int64_t g);
    void finish(std::int64_t g, std::optional<WebSocketError> error,
                std::optional<ConnectionEnd> end);
    ConnectionEnd deriveEnd(const std::optional<WebSocketError>& error) const;

    MainLoop& loop_;
    Logger log_;
    std::shared_ptr<WebSocketSession> session_;
    std::shared_ptr<WebSocketClient> task_;
    std::int64_t generation_ = 0;
    ScopedTimer pingTimer_;
    MainLoop::TimePoint lastHeardFrom_;
};

}  // namespace orvell::app

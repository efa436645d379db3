#pragma once

// WebSocketClient: one client WebSocket, as the application's device connection uses it. A
// socket is made by a WebSocketSession, starts its handshake on `start`, and reports every
// result (a received message, a write's completion) by posting to the owner's MainLoop. The
// socket keeps how it ended (the HTTP status of a refused upgrade, the close code and reason the
// server sent) for the owner to read on its loop once a receive has failed.
//
// Errors carry a plain description only: never an address, a header or a token.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

// What a failed socket operation says.
struct WebSocketError {
    std::string description;
    bool operator==(const WebSocketError&) const = default;
};

struct WebSocketMessage {
    enum class Kind : std::uint8_t { text, binary };
    Kind kind = Kind::text;
    std::string data;
    bool operator==(const WebSocketMessage&) const = default;
};

using WebSocketReceiveResult = std::variant<WebSocketMessage, WebSocketError>;

// The upgrade request of one socket.
struct WebSocketRequest {
    // ws:// or wss://.
    std::string url;
    // Extra request headers ("Authorization").
    std::vector<std::pair<std::string, std::string>> headers;
};

class WebSocketClient {
public:
    // The one limit on connecting, the TLS handshake and the upgrade together.
    static constexpr std::chrono::seconds handshakeTimeout{30};
    // The largest message received; a larger one ends the socket.
    static constexpr std::size_t largestMessage = 16'777'216;

    using ReceiveHandler = UniqueFunction<void(WebSocketReceiveResult)>;
    using WriteCompletion = UniqueFunction<void(std::optional<WebSocketError>)>;

    virtual ~WebSocketClient() = default;

    // Starts connecting and the handshake. Messages sent before it completes wait.
    virtual void start() = 0;
    // Arms one receive; its handler runs on the owner's loop with a message or the error that
    // ended the socket. At most one receive is pending at a time.
    virtual void receive(ReceiveHandler handler) = 0;
    // Queues a text message; writes go out one at a time, in order. The completion runs on the
    // owner's loop.
    virtual void sendText(std::string text, WriteCompletion completion) = 0;
    // Closes with `code` and no reason (before the handshake completes: drops the connection).
    virtual void cancel(std::uint16_t code) = 0;

    // The HTTP status of the upgrade response, once one was read.
    virtual std::optional<unsigned> httpStatus() const = 0;
    // The close code and reason the server sent, once it closed.
    virtual std::optional<std::uint16_t> closeCode() const = 0;
    virtual std::optional<std::string> closeReason() const = 0;
};

// Makes sockets whose callbacks go to `owner`. A session outlives the sockets it made.
class WebSocketSession {
public:
    virtual ~WebSocketSession() = default;
    virtual std::shared_ptr<WebSocketClient> makeSocket(MainLoop& owner,
                                                        WebSocketRequest request) = 0;
};

// The system's session: Beast on an I/O thread of its own, or on the owner's loop when that is
// an AsioLoop (which must then outlive the socket, as any owner must); wss with TLS 1.2 or
// later, the system's trust store and host-name verification.
std::shared_ptr<WebSocketSession> makeBeastWebSocketSession();
// The same, also trusting the certificates in `trustedCertificatesPem` (a server of the tests on
// 127.0.0.1); every check of the name and the chain stays as it is.
std::shared_ptr<WebSocketSession> makeBeastWebSocketSession(
    const std::string& trustedCertificatesPem);

}  // namespace orvell

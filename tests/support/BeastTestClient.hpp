#pragma once

// A small HTTP and WebSocket client for tests of services on 127.0.0.1. Every operation waits at
// most a guard time and then gives up (a failed test, never a hang); nothing here sleeps.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvell::testing {

struct HttpTestRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The Host header; none: "127.0.0.1:<port>".
    std::optional<std::string> host;
};

struct HttpTestResponse {
    unsigned status = 0;
    // Lower-case header names; the first value of each.
    std::map<std::string, std::string> headers;
    std::string body;

    // The header's value, or "" when there is none.
    std::string header(const std::string& lowerCaseName) const;
};

// One request on a fresh connection. Throws std::runtime_error when the connection fails or the
// guard passes.
HttpTestResponse httpRequest(std::uint16_t port, const HttpTestRequest& request,
                             std::chrono::milliseconds guard = std::chrono::seconds(20));

// The query value of `name` in a URL or Location text, percent-decoded; none when absent.
std::optional<std::string> queryValue(std::string_view url, std::string_view name);

class WebSocketTestClient {
public:
    // Connects and asks for the upgrade, with "Authorization: Bearer <token>" when a token is
    // given. A refused upgrade is no exception: `upgradeStatus` tells it.
    WebSocketTestClient(std::uint16_t port, std::optional<std::string> bearerToken,
                        std::string target = "/devices/connect",
                        std::chrono::milliseconds guard = std::chrono::seconds(20));
    ~WebSocketTestClient();
    WebSocketTestClient(const WebSocketTestClient&) = delete;
    WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

    // 101 after an upgrade; else the HTTP status the server answered (0 when none came).
    unsigned upgradeStatus() const;
    bool isOpen() const;

    // Sends one text message; false when the socket is not open.
    bool send(std::string_view text);
    // The next message; none when the socket closed (then closeCode tells how) or the guard
    // passed first.
    std::optional<std::string> receive(std::chrono::milliseconds guard = std::chrono::seconds(20));
    // The close code and reason the server sent, once the socket closed.
    std::optional<std::uint16_t> closeCode() const;
    std::string closeReason() const;
    // Closes with 1000.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvell::testing

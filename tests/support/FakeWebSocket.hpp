#pragma once

// FakeWebSocket: a WebSocketClient that a test scripts. The test delivers messages and errors
// to the pending receive, sets the handshake's status and the close code and reason, and
// completes writes; the fake records what was sent and how it was closed. Results reach the
// owner through its loop, as the real socket's do. FakeWebSocketSession makes them and keeps
// every one it made, with its request.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/WebSocketClient.hpp"

namespace orvell::testing {

class FakeWebSocket final : public WebSocketClient {
public:
    FakeWebSocket(MainLoop& owner, WebSocketRequest request)
        : owner_(owner), request_(std::move(request)) {}

    void start() override { started_ = true; }
    void receive(ReceiveHandler handler) override { pendingReceive_ = std::move(handler); }
    void sendText(std::string text, WriteCompletion completion) override {
        sent_.push_back(std::move(text));
        writes_.push_back(std::move(completion));
    }
    void cancel(std::uint16_t code) override { cancelCode_ = code; }
    std::optional<unsigned> httpStatus() const override { return httpStatus_; }
    std::optional<std::uint16_t> closeCode() const override { return closeCode_; }
    std::optional<std::string> closeReason() const override { return closeReason_; }

    // ---- the script ----
    void setHttpStatus(unsigned status) { httpStatus_ = status; }
    void setClose(std::uint16_t code, std::optional<std::string> reason) {
        closeCode_ = code;
        closeReason_ = std::move(reason);
    }
    bool hasPendingReceive() const { return static_cast<bool>(pendingReceive_); }
    // Posts the result to the pending receive; false when none is pending.
    bool deliver(WebSocketReceiveResult result) {
        if (!pendingReceive_)
            return false;
        owner_.post(
            [h = std::move(pendingReceive_), r = std::move(result)]() mutable { h(std::move(r)); });
        pendingReceive_ = nullptr;
        return true;
    }
    bool deliverText(std::string text) {
        return deliver(WebSocketMessage{WebSocketMessage::Kind::text, std::move(text)});
    }
    bool fail(std::string description) { return deliver(WebSocketError{std::move(description)}); }
    // Posts the completion of the index-th write (in order of sending).
    void completeWrite(std::size_t index, std::optional<WebSocketError> error = std::nullopt) {
        if (index >= writes_.size() || !writes_[index])
            return;
        owner_.post(
            [c = std::move(writes_[index]), e = std::move(error)]() mutable { c(std::move(e)); });
        writes_[index] = nullptr;
    }

    // ---- what happened ----
    const WebSocketRequest& request() const { return request_; }
    bool started() const { return started_; }
    const std::vector<std::string>& sent() const { return sent_; }
    std::optional<std::uint16_t> cancelCode() const { return cancelCode_; }

private:
    MainLoop& owner_;
    WebSocketRequest request_;
    bool started_ = false;
    ReceiveHandler pendingReceive_;
    std::vector<std::string> sent_;
    std::vector<WriteCompletion> writes_;
    std::optional<std::uint16_t> cancelCode_;
    std::optional<unsigned> httpStatus_;
    std::optional<std::uint16_t> closeCode_;
    std::optional<std::string> closeReason_;
};

class FakeWebSocketSession final : public WebSocketSession {
public:
    std::shared_ptr<WebSocketClient> makeSocket(MainLoop& owner,
                                                WebSocketRequest request) override {
        auto socket = std::make_shared<FakeWebSocket>(owner, std::move(request));
        sockets.push_back(socket);
        return socket;
    }
    FakeWebSocket& last() { return *sockets.back(); }

    std::vector<std::shared_ptr<FakeWebSocket>> sockets;
};

}  // namespace orvell::testing

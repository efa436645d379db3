#pragma once

// DevService: a stand-in of the Orvell web service on loopback, for development and end-to-end
// tests. It serves the account endpoints and the device WebSocket on 127.0.0.1 only, from one
// I/O thread of its own; every method here is safe from any thread. Devices, acknowledged events,
// policies and the setup document survive a restart in `stateFolder`; codes live in memory.
//
// A test starts one on port 0, reads `port()`, points its client at `baseURL()`, and drives the
// device end through `callTool`, `pushPolicies`, `closeDevice` and `disconnectDevice`; what the
// device sent is read with `receivedFrames` and awaited with `waitForFrame`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/MacFrame.hpp"
#include "kit/protocol/json/JSONValue.hpp"

namespace orvell {

struct DevServiceOptions {
    // 0 picks a free port; `port()` answers the one bound.
    std::uint16_t port = 8795;
    // The one account's label.
    std::string accountLabel = "dev@localhost";
    // Where state.json and control-token live; empty: "Orvell Dev Service" in the data folder.
    std::filesystem::path stateFolder;
    // How long past a call's deadline /dev/call waits for the result before answering 504.
    std::chrono::milliseconds callGrace = std::chrono::seconds(5);
};

// A device as the token exchange made it; the token is given out once and kept only hashed.
struct DevDeviceCredentials {
    std::string deviceId;
    std::string deviceToken;
    std::string accountLabel;
};

// A text that never changes once made, held by several owners without a copy each (a result
// of megabytes is both kept and handed to its call).
class DevSharedText {
public:
    DevSharedText() = default;
    // A copy of `text`.
    explicit DevSharedText(std::string_view text) : bytes_(copyOf(text)), size_(text.size()) {}
    // Takes over `size` bytes made elsewhere.
    DevSharedText(std::shared_ptr<const char[]> bytes, std::size_t size)
        : bytes_(std::move(bytes)), size_(size) {}

    std::string_view view() const { return {bytes_.get(), size_}; }
    std::size_t size() const { return size_; }

    friend bool operator==(const DevSharedText& a, std::string_view b) { return a.view() == b; }

private:
    static std::shared_ptr<const char[]> copyOf(std::string_view text) {
        std::shared_ptr<char[]> bytes(new char[text.size()]);
        text.copy(bytes.get(), text.size());
        return bytes;
    }

    std::shared_ptr<const char[]> bytes_;
    std::size_t size_ = 0;
};

// One frame a device sent (hello, result, event or sleep; pings are answered, not kept), with
// the text exactly as it arrived.
struct DevReceivedFrame {
    std::string deviceId;
    MacFrame frame;
    DevSharedText text;
};

// How a call ended.
struct DevCallReply {
    enum class Status : std::uint8_t { answered, noDevice, timedOut };
    Status status = Status::answered;
    // The result frame's text as the device sent it (answered only); the kept frame shares it.
    DevSharedText resultText;
};

class DevService {
public:
    explicit DevService(DevServiceOptions options = {});
    // Stops the service.
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Reads the state, binds 127.0.0.1 and starts serving. Throws std::system_error when the port
    // cannot be bound, std::runtime_error when the state folder cannot be used.
    void start();
    // Closes every connection and stops the I/O thread. Safe to call twice.
    void stop();

    // The bound port, and "http://127.0.0.1:<port>" (no trailing slash). 0 / empty before start.
    std::uint16_t port() const;
    std::string baseURL() const;

    // The token /dev/call and /dev/policies ask for.
    std::string controlToken() const;

    // ---- the device end ----

    // Sends the call to the connected device and completes with its result frame's text, with
    // noDevice when none is connected, or timedOut after the deadline plus the grace. An empty
    // id is replaced by a fresh one.
    std::future<DevCallReply> callTool(CallFrame call);
    // The same, completing on the service's own thread: `completion` may start the next call
    // at once (and must not wait for the service).
    void callTool(CallFrame call, std::function<void(DevCallReply)> completion);
    // Keeps the frame as that connector's policies and sends it to every connected device.
    void pushPolicies(const ConnectorPoliciesFrame<JSONValue>& frame);
    // Closes the socket of the most recently connected device with this code and reason.
    // False when no device is connected.
    bool closeDevice(std::uint16_t code, std::string reason = {});
    // What the web does when the person disconnects a device: its token is revoked and its
    // socket closed with 4001. False for an unknown device.
    bool disconnectDevice(const std::string& deviceId);

    // The device id of the most recently connected device that said hello, or none.
    std::optional<std::string> connectedDeviceId() const;
    // Waits until some device has said hello on an open socket; its id, or none after the guard.
    std::optional<std::string> waitForConnectedDevice(
        std::chrono::milliseconds guard = std::chrono::seconds(20)) const;

    // Every kept frame in order of arrival (per device the last 1,000 events and 1,000 other
    // frames, and of each at most 16 MiB of text).
    std::vector<DevReceivedFrame> receivedFrames() const;
    // The first kept frame, already there or still to come, that `match` accepts; none when the
    // guard passes first.
    std::optional<DevReceivedFrame> waitForFrame(
        std::function<bool(const DevReceivedFrame&)> match,
        std::chrono::milliseconds guard = std::chrono::seconds(20)) const;

    // ---- the account ----

    // Makes a device as a completed sign-in would, without the browser round trip.
    DevDeviceCredentials createDevice(const std::string& installationId = {});
    // The device ids signed in, in order of creation.
    std::vector<std::string> deviceIds() const;
    // The setup document "devices/setup" answers (a default one until replaced or changed).
    JSONValue setupDocument() const;
    // Replaces the setup document; any JSON value, so clients can be shown bad documents too.
    void setSetupDocument(JSONValue document);
    // Answers every request to `path` (as "/devices/token") with this status, JSON content type
    // and body instead of the real answer, until cleared with clearScriptedAnswer.
    void setScriptedAnswer(const std::string& path, unsigned status, std::string body);
    void clearScriptedAnswer(const std::string& path);

    // ---- time ----

    // Moves the service's clock (code expiry) forward.
    void advanceClock(std::chrono::milliseconds by);
    void setCallGrace(std::chrono::milliseconds grace);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvell

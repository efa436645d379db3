#pragma once

// The native-messaging host: the Browser agent's program started by a Chromium-family browser
// with the extension's origin as an argument. It relays between the extension (length-prefixed
// JSON on its standard input and output) and the agent's bridge, polling the broker for Chrome's
// commands and delivering Chrome's results.
//
// Three threads: the read loop on the calling thread, a poll thread, and a writer thread that
// owns the output. Bridge answers come on the transport's thread, which never blocks on the
// output: a poll's commands go to the writer, and the poll thread polls again only once they
// are written or dropped, so one poll is outstanding at most and a browser that stops reading
// stops the polls. Input above 64 MiB, the end of input or a closed output ends the host with
// status 0; an origin other than the extension's ends it with status 1. Message contents are
// never logged.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/xpc/BridgePollRequest.hpp"
#include "kit/protocol/xpc/ExtensionCommand.hpp"
#include "kit/protocol/xpc/ExtensionResult.hpp"

namespace orvell::browser {

// From the extension: "hello" (with its version) or "result"; other types are ignored.
struct ExtensionMessage {
    std::string type;
    std::optional<std::string> version;
    std::optional<ExtensionResult> result;

    bool operator==(const ExtensionMessage&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("type", &ExtensionMessage::type),
                          field("version", &ExtensionMessage::version),
                          field("result", &ExtensionMessage::result)};
    }
};

// To the extension: "welcome", or "command" with the command.
struct HostMessage {
    std::string type;
    std::optional<ExtensionCommand> command;

    bool operator==(const HostMessage&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("type", &HostMessage::type),
                          field("command", &HostMessage::command)};
    }
};

// The bridge as the host uses it (BrowserBridgeClient in the program). Each reply is called
// exactly once, from any thread.
class BridgeTransport {
public:
    virtual ~BridgeTransport() = default;
    virtual void poll(const BridgePollRequest& request,
                      std::function<void(std::optional<BridgePollReply>)> reply) = 0;
    virtual void deliver(const ExtensionResult& result, std::function<void(bool)> reply) = 0;
};

struct ChromeNativeHost {
    // The extension's identifier (Chromium identifiers use only the letters a to p).
    static constexpr std::string_view extensionId = "mbeajgkdpfnclohimbeajgkdpfncloha";
    // "chrome-extension://", the identifier and a closing slash: the only origin served.
    static constexpr std::string_view allowedOrigin =
        "chrome-extension://mbeajgkdpfnclohimbeajgkdpfncloha/";
    static constexpr std::string_view refusedOrigin =
        "Orvell Browser answers only the Orvell extension.\n";
    // Incoming messages up to this size are read; a larger header ends the host.
    static constexpr std::uint32_t maximumIncomingBytes = 67'108'864;
    // Outgoing messages above this size are dropped.
    static constexpr std::size_t maximumOutgoingBytes = 999'999;
    static constexpr std::int64_t pollWaitMilliseconds = 20'000;
    static constexpr std::chrono::seconds retryDelay{2};

    // Whether an argument after the program's path begins with "chrome-extension://".
    static bool isLaunchedByChrome(const std::vector<std::string>& arguments);
    // Serves the browser on the process's standard descriptors through the agent's bridge and
    // ends the process (status 1: origin refused; 0: input ended or output closed).
    [[noreturn]] static void run(const std::vector<std::string>& arguments);

    // The message preceded by its length, 4 bytes little-endian.
    static std::string frame(std::string_view message);
    // The next message, or none once the input ended, failed or announced more than 64 MiB.
    // The body grows as bytes arrive; EINTR is retried.
    static std::optional<std::string> readMessage(int fd);
};

// The host on given descriptors, transport and sleep, so that tests drive it in-process.
class ChromeNativeHostCore {
public:
    struct Options {
        int input = 0;
        int output = 1;
        int error = 2;
        std::shared_ptr<BridgeTransport> transport;
        // The pause after a poll that got no reply.
        std::function<void(std::chrono::milliseconds)> sleep;
        // Called (on the writer thread) when the output is closed; the program ends with it.
        std::function<void(int status)> exit;
    };

    explicit ChromeNativeHostCore(Options options);
    // Stops the poll and writer threads; a transport reply that comes later touches nothing.
    ~ChromeNativeHostCore();
    ChromeNativeHostCore(const ChromeNativeHostCore&) = delete;
    ChromeNativeHostCore& operator=(const ChromeNativeHostCore&) = delete;

    // Checks the origin, then runs the read loop on the calling thread until the input ends;
    // answers the exit status. Once only.
    int run(const std::vector<std::string>& arguments);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvell::browser

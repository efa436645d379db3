#pragma once

// The Safari extension's native side: each message of the extension is one request, which the
// handler relays to the Browser agent's bridge, always as Safari, and completes with one reply.
//
// A request's input items are a JSON array; the message is the object under "message" in the
// "userInfo" object of the first item (anything else there reads as an empty message). Two
// messages exist:
//
//   {"type":"poll", "waitMilliseconds": 0..15000, "version": "1.2"}
//       -> {"connected": true, "commands": [...]}  ({"connected": false, "commands": []} when
//          the bridge can't be reached)
//   {"type":"result", "result": {"commandId": ..., "ok": ..., "value": ..., "error": ...}}
//       -> {"delivered": true or false}
//
// and anything else is answered {"error": "unknown message"} with one error record in the log.
// The completion gets one item, [{"userInfo": {"message": reply}}], exactly once: at once for
// what needs no bridge, else on the thread of the bridge's answer. Message contents are never
// logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "connectors/browser/ChromeNativeHost.hpp"
#include "kit/protocol/json/JSONValue.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell {

class SafariWebExtensionHandler {
public:
    using Completion = std::function<void(JSONArray items)>;

    // The longest a poll may wait at the bridge.
    static constexpr std::int64_t maximumWaitMilliseconds = 15'000;
    static constexpr const char* unknownMessageLog = "An unknown message from the extension";

    // `bridge` is a BrowserBridgeClient in the program.
    explicit SafariWebExtensionHandler(std::shared_ptr<browser::BridgeTransport> bridge);

    void beginRequest(const JSONValue& inputItems, Completion complete);

    // The input items of a request line: its JSON value, or no items when it does not read.
    static JSONValue inputItemsOfLine(std::string_view line);
    // The message of a request: the object under userInfo.message of its first item, or {}.
    static JSONObject message(const JSONValue& inputItems);
    // A poll's wait: an integral JSON number within int64, else 0; clamped to 0..15,000.
    static std::int64_t waitMilliseconds(const JSONValue* value);
    // The one item that carries `reply`.
    static JSONArray replyItems(JSONObject reply);

private:
    void poll(const JSONObject& message, const Completion& complete);
    void result(const JSONObject& message, const Completion& complete);

    std::shared_ptr<browser::BridgeTransport> bridge_;
    Logger logger_;
};

}  // namespace orvell

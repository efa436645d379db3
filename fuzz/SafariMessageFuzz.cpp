// Feeds any bytes to the Safari extension handler as one request line, with a bridge that
// answers at once. Every request must complete exactly once, with one item, and never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/safari-extension/SafariWebExtensionHandler.hpp"
#include "platform/logging/Logger.hpp"

using namespace orvell;

namespace {

class AnsweringTransport final : public browser::BridgeTransport {
public:
    void poll(const BridgePollRequest& request,
              std::function<void(std::optional<BridgePollReply>)> reply) override {
        if (request.waitMilliseconds < 0 ||
            request.waitMilliseconds > SafariWebExtensionHandler::maximumWaitMilliseconds ||
            request.browser != BrowserKind::safari) {
            std::abort();
        }
        // An odd wait finds the bridge gone.
        if (request.waitMilliseconds % 2 == 1) {
            reply(std::nullopt);
        } else {
            reply(BridgePollReply{{ExtensionCommand{"c1", "list_tabs", JSONObject{{"a", 1}}}}});
        }
    }
    void deliver(const ExtensionResult& result, std::function<void(bool)> reply) override {
        reply(result.ok);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ScopedLogCapture quiet;
    quiet.sink().clear();
    SafariWebExtensionHandler handler(std::make_shared<AnsweringTransport>());
    const JSONValue items = SafariWebExtensionHandler::inputItemsOfLine(
        std::string_view(reinterpret_cast<const char*>(data), size));
    int completions = 0;
    handler.beginRequest(items, [&](JSONArray reply) {
        ++completions;
        if (reply.size() != 1 || !reply[0].find("userInfo") ||
            !reply[0].find("userInfo")->find("message")) {
            std::abort();
        }
    });
    if (completions != 1) {
        std::abort();
    }
    return 0;
}

/*
 * Relays the extension's messages to the browser bridge and wraps the outcome as a reply.
 * `beginRequest` extracts the message and picks a branch by its type; `poll` and `result` make the
 * bridge call and deal with its failures. Input that doesn't read and exceptions from the bridge
 * or the codec become ordinary replies, so the extension gets an answer in those cases too. The
 * bridge callbacks capture the completion but not `this`, so a late answer doesn't touch the
 * handler.
 */
#include "agents/safari-extension/SafariWebExtensionHandler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "kit/protocol/xpc/BridgePollRequest.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/ExtensionResult.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"

namespace orvell {

namespace {

// Lets the first of its copies through and turns the others into nothing, whichever thread
// they run on.
SafariWebExtensionHandler::Completion once(SafariWebExtensionHandler::Completion complete) {
    // Copying a std::function copies its target, so the flag sits behind a shared pointer: the
    // copy in a bridge callback and the one in a catch block must see the same flag.
    auto called = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<SafariWebExtensionHandler::Completion>(std::move(complete));
    return [called, shared](JSONArray items) {
        // `exchange` sets the flag and returns its old value in one atomic step. With a separate
        // load and store, two racing threads could both read false and complete twice.
        if (!called->exchange(true)) {
            (*shared)(std::move(items));
        }
    };
}

JSONObject notConnected() {
    return JSONObject{{"connected", false}, {"commands", JSONArray{}}};
}

}  // namespace

SafariWebExtensionHandler::SafariWebExtensionHandler(
    std::shared_ptr<browser::BridgeTransport> bridge)
    : bridge_(std::move(bridge)),
      logger_(std::string(OrvellIdentity::safariExtensionBundleIdentifier), "bridge") {}

JSONValue SafariWebExtensionHandler::inputItemsOfLine(std::string_view line) {
    try {
        return readJson(line);
    } catch (const std::exception&) {
        // The empty array yields an empty message, which `beginRequest` answers as unknown, so a
        // line that can't be parsed still gets its reply.
        return JSONArray{};
    }
}

JSONObject SafariWebExtensionHandler::message(const JSONValue& inputItems) {
    const JSONArray* items = inputItems.ifArray();
    if (!items || items->empty()) {
        return {};
    }
    const JSONValue* userInfo = (*items)[0].find("userInfo");
    const JSONValue* found = userInfo ? userInfo->find("message") : nullptr;
    const JSONObject* object = found ? found->ifObject() : nullptr;
    return object ? *object : JSONObject{};
}

std::int64_t SafariWebExtensionHandler::waitMilliseconds(const JSONValue* value) {
    const JSONNumber* number = value ? value->ifNumber() : nullptr;
    if (!number) {
        return 0;
    }
    std::int64_t wait = 0;
    // Taken as an integer where possible, since a double can't hold every integer above 2^53.
    if (number->hasExactInteger()) {
        wait = number->exact;
    } else {
        // 2^63: the first double past int64's range.
        constexpr double limit = 9223372036854775808.0;
        const double given = number->value;
        // These tests must come before the cast, because converting an out-of-range double to
        // int64 is undefined. -2^63 fits and 2^63 doesn't, hence `>=` and `<`. Both 1.5 and 1e300
        // fail here and leave the wait at 0, not at the maximum.
        if (std::isfinite(given) && std::trunc(given) == given && given >= -limit &&
            given < limit) {
            wait = static_cast<std::int64_t>(given);
        }
    }
    return std::clamp<std::int64_t>(wait, 0, maximumWaitMilliseconds);
}

JSONArray SafariWebExtensionHandler::replyItems(JSONObject reply) {
    return JSONArray{JSONObject{{"userInfo", JSONObject{{"message", std::move(reply)}}}}};
}

void SafariWebExtensionHandler::beginRequest(const JSONValue& inputItems, Completion complete) {
    // Wrapped before any branch, so a bridge that replies and then throws can't complete the
    // request a second time from the catch block.
    const Completion completion = once(std::move(complete));
    // `type` and `name` point into this copy, so it has to live until the branch is done.
    const JSONObject read = message(inputItems);
    const JSONValue* type = read.find("type");
    const std::string* name = type ? type->ifString() : nullptr;
    if (name && *name == "poll") {
        poll(read, completion);
    } else if (name && *name == "result") {
        result(read, completion);
    } else {
        logger_.error(unknownMessageLog);
        completion(replyItems(JSONObject{{"error", "unknown message"}}));
    }
}

void SafariWebExtensionHandler::poll(const JSONObject& message, const Completion& complete) {
    BridgePollRequest request;
    request.browser = BrowserKind::safari;
    const JSONValue* version = message.find("version");
    if (const std::string* text = version ? version->ifString() : nullptr) {
        request.extensionVersion = *text;
    }
    request.waitMilliseconds = waitMilliseconds(message.find("waitMilliseconds"));
    try {
        // Captured by value: the callback may run after `poll` has returned, when the reference
        // parameter is no longer valid.
        bridge_->poll(request, [complete](std::optional<BridgePollReply> reply) {
            if (!reply) {
                complete(replyItems(notConnected()));
                return;
            }
            JSONValue encoded;
            try {
                // Encoding the reply and reading it back gives the commands in their wire form as
                // JSON. A failure is caught inside the callback, since the outer catch no longer
                // covers one that runs later.
                encoded = readJson(ConnectorPayload::encode(*reply));
            } catch (const std::exception&) {
                complete(replyItems(notConnected()));
                return;
            }
            const JSONValue* commands = encoded.find("commands");
            complete(replyItems(JSONObject{
                {"connected", true}, {"commands", commands ? *commands : JSONValue(JSONArray{})}}));
        });
    } catch (const std::exception&) {
        complete(replyItems(notConnected()));
    }
}

void SafariWebExtensionHandler::result(const JSONObject& message, const Completion& complete) {
    const JSONValue* given = message.find("result");
    // Only an object or an array goes on to be read as a result.
    if (!given || !(given->isObject() || given->isArray())) {
        complete(replyItems(JSONObject{{"delivered", false}}));
        return;
    }
    std::optional<ExtensionResult> decoded;
    try {
        // A value that doesn't decode is answered here and never reaches the bridge.
        decoded = fromJson<ExtensionResult>(*given);
    } catch (const std::exception&) {
        complete(replyItems(JSONObject{{"delivered", false}}));
        return;
    }
    try {
        bridge_->deliver(*decoded, [complete](bool taken) {
            complete(replyItems(JSONObject{{"delivered", taken}}));
        });
    } catch (const std::exception&) {
        complete(replyItems(JSONObject{{"delivered", false}}));
    }
}

}  // namespace orvell

// The Safari extension handler over a fake bridge: how it reads messages and what it answers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/safari-extension/SafariWebExtensionHandler.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::testing {
namespace {

// A bridge that records what reaches it and answers at once as told.
class FakeBridge final : public browser::BridgeTransport {
public:
    // An engaged but empty reply stands for a bridge that is there with no commands; std::nullopt
    // stands for no bridge at all, and the handler then answers with connected false.
    std::optional<BridgePollReply> pollReply = BridgePollReply{};
    bool deliverAnswer = true;
    std::vector<BridgePollRequest> polls;
    std::vector<ExtensionResult> deliveries;

    void poll(const BridgePollRequest& request,
              std::function<void(std::optional<BridgePollReply>)> reply) override {
        // The request is stored first and the reply runs before poll returns, so a test can look
        // at both as soon as beginRequest is back, without waiting.
        polls.push_back(request);
        reply(pollReply);
    }
    void deliver(const ExtensionResult& result, std::function<void(bool)> reply) override {
        deliveries.push_back(result);
        reply(deliverAnswer);
    }
};

// The message is pasted in as raw JSON, not as a quoted string. The caller can therefore pass any
// JSON value: an object's text gives an object, and "poll" with its quotes gives a string message.
std::string itemsWith(const std::string& message) {
    return R"([{"userInfo":{"message":)" + message + "}}]";
}

// Rows fill these fields by position, so a new field belongs at the end, with a default. An
// optional left at std::nullopt is a check too: polledWait unset means that no poll may reach the
// bridge, and deliveredCommand unset means the same for deliveries.
struct Case {
    const char* name;
    std::string items;
    std::string reply;
    // What the bridge saw: the poll's wait and version, or the delivery's command.
    std::optional<std::int64_t> polledWait = std::nullopt;
    std::optional<std::string> polledVersion = std::nullopt;
    std::optional<std::string> deliveredCommand = std::nullopt;
    bool logged = false;
    std::optional<BridgePollReply> pollReply = BridgePollReply{};
    bool deliverAnswer = true;
};

// These texts are parsed and written again before the comparison, so their spacing does not
// matter.
const std::string kNotConnected = R"({"connected":false,"commands":[]})";
const std::string kConnected = R"({"connected":true,"commands":[]})";
const std::string kUnknown = R"({"error":"unknown message"})";
const std::string kDelivered = R"({"delivered":true})";
const std::string kNotDelivered = R"({"delivered":false})";

// The arguments mix a number, a string and a nested object with an array, so a handler that
// dropped or flattened a key would change the reply.
BridgePollReply oneCommand() {
    return BridgePollReply{{ExtensionCommand{
        "c1", "click",
        JSONObject{{"tabId", 7}, {"ref", "e1"}, {"extra", JSONObject{{"nested", JSONArray{1}}}}}}}};
}

TEST(SafariWebExtensionHandlerTest, AnswersEachMessageAsTheExtensionExpects) {
    // The wait rows hold the value to 0 through 15000: 60000 reaches the bridge as 15000 and -5 as
    // 0. A whole double counts, so 5.0 arrives as 5, but 1.5, text and Booleans become 0, and so
    // does 1e300, which is not cut to 15000. A version that is not text is left out of the poll. A
    // message that has the result type but no usable result is answered with delivered false,
    // without a delivery or a log line, and is not treated as unknown.
    const std::vector<Case> cases = {
        // Waits.
        {"no wait", itemsWith(R"({"type":"poll"})"), kConnected, 0},
        {"long wait", itemsWith(R"({"type":"poll","waitMilliseconds":60000})"), kConnected, 15000},
        {"negative wait", itemsWith(R"({"type":"poll","waitMilliseconds":-5})"), kConnected, 0},
        {"text wait", itemsWith(R"({"type":"poll","waitMilliseconds":"500"})"), kConnected, 0},
        {"integral double", itemsWith(R"({"type":"poll","waitMilliseconds":5.0})"), kConnected, 5},
        {"fraction", itemsWith(R"({"type":"poll","waitMilliseconds":1.5})"), kConnected, 0},
        {"huge", itemsWith(R"({"type":"poll","waitMilliseconds":1e300})"), kConnected, 0},
        {"Boolean wait", itemsWith(R"({"type":"poll","waitMilliseconds":true})"), kConnected, 0},
        // Versions.
        {"version", itemsWith(R"({"type":"poll","version":"1.2"})"), kConnected, 0, "1.2"},
        {"number version", itemsWith(R"({"type":"poll","version":3})"), kConnected, 0},
        // The bridge's answers.
        {"no bridge", itemsWith(R"({"type":"poll"})"), kNotConnected, 0, std::nullopt, std::nullopt,
         false, std::nullopt},
        {"commands keep every key", itemsWith(R"({"type":"poll"})"),
         R"({"connected":true,"commands":[{"action":"click","arguments":{"extra":{"nested":[1]},)"
         R"("ref":"e1","tabId":7},"commandId":"c1"}]})",
         0, std::nullopt, std::nullopt, false, oneCommand()},
        // Messages that are neither.
        {"no type", itemsWith(R"({"waitMilliseconds":5})"), kUnknown, std::nullopt, std::nullopt,
         std::nullopt, true},
        {"Poll", itemsWith(R"({"type":"Poll"})"), kUnknown, std::nullopt, std::nullopt,
         std::nullopt, true},
        {"empty user info", R"([{"userInfo":{}}])", kUnknown, std::nullopt, std::nullopt,
         std::nullopt, true},
        {"no items", "[]", kUnknown, std::nullopt, std::nullopt, std::nullopt, true},
        {"no item object", R"(["poll"])", kUnknown, std::nullopt, std::nullopt, std::nullopt, true},
        {"message not an object", itemsWith(R"("poll")"), kUnknown, std::nullopt, std::nullopt,
         std::nullopt, true},
        // Results.
        {"result", itemsWith(R"({"type":"result","result":{"commandId":"c1","ok":true}})"),
         kDelivered, std::nullopt, std::nullopt, "c1"},
        {"bridge refuses", itemsWith(R"({"type":"result","result":{"commandId":"c1","ok":true}})"),
         kNotDelivered, std::nullopt, std::nullopt, "c1", false, BridgePollReply{}, false},
        {"no result", itemsWith(R"({"type":"result"})"), kNotDelivered},
        {"text result", itemsWith(R"({"type":"result","result":"{}"})"), kNotDelivered},
        {"array result", itemsWith(R"({"type":"result","result":[1]})"), kNotDelivered},
        {"result without ok", itemsWith(R"({"type":"result","result":{"commandId":"c1"}})"),
         kNotDelivered},
    };
    // Each row gets its own log capture, bridge and handler, so the counts below belong to that
    // row alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture logs;
        auto bridge = std::make_shared<FakeBridge>();
        // The fake answers inside the call, so its answers must be set before beginRequest.
        bridge->pollReply = c.pollReply;
        bridge->deliverAnswer = c.deliverAnswer;
        SafariWebExtensionHandler handler(bridge);
        std::vector<JSONArray> completions;
        handler.beginRequest(readJson(c.items),
                             [&](JSONArray items) { completions.push_back(std::move(items)); });
        // An ASSERT, since the next check indexes the first completion. When it fails it leaves
        // the whole test, and the remaining rows do not run.
        ASSERT_EQ(completions.size(), 1u);
        // The expected reply is wrapped by the handler's own replyItems, so this compares what the
        // reply says and does not check the shape of the wrapper independently.
        EXPECT_EQ(writeJson(JSONValue(completions[0])),
                  writeJson(JSONValue(
                      SafariWebExtensionHandler::replyItems(*readJson(c.reply).ifObject()))));
        // This tests whether a wait is present, not whether it is nonzero: a row with 0 still
        // expects exactly one poll.
        if (c.polledWait) {
            ASSERT_EQ(bridge->polls.size(), 1u);
            EXPECT_EQ(bridge->polls[0].browser, BrowserKind::safari);
            EXPECT_EQ(bridge->polls[0].waitMilliseconds, *c.polledWait);
            // Both sides are optionals, so a row without a version requires that the request has
            // none.
            EXPECT_EQ(bridge->polls[0].extensionVersion, c.polledVersion);
        } else {
            EXPECT_TRUE(bridge->polls.empty());
        }
        if (c.deliveredCommand) {
            ASSERT_EQ(bridge->deliveries.size(), 1u);
            EXPECT_EQ(bridge->deliveries[0].commandId, *c.deliveredCommand);
        } else {
            EXPECT_TRUE(bridge->deliveries.empty());
        }
        // The full list of messages is compared, so an extra line fails a row that expects silence
        // as well as one that expects the unknown message log.
        const std::vector<std::string> expectedLog =
            c.logged ? std::vector<std::string>{SafariWebExtensionHandler::unknownMessageLog}
                     : std::vector<std::string>{};
        EXPECT_EQ(logs.messages(), expectedLog);
    }
}

TEST(SafariWebExtensionHandlerTest, ALateSecondAnswerOfTheBridgeCompletesNothing) {
    // Each method replies twice with different answers, as a bridge might when a late reply
    // follows the first. The handler has to pass on one completion per request.
    class TwiceAnsweringBridge final : public browser::BridgeTransport {
    public:
        void poll(const BridgePollRequest&,
                  std::function<void(std::optional<BridgePollReply>)> reply) override {
            reply(BridgePollReply{});
            reply(std::nullopt);
        }
        void deliver(const ExtensionResult&, std::function<void(bool)> reply) override {
            reply(true);
            reply(false);
        }
    };
    SafariWebExtensionHandler handler(std::make_shared<TwiceAnsweringBridge>());
    for (const std::string message :
         {R"({"type":"poll"})", R"({"type":"result","result":{"commandId":"c","ok":false}})"}) {
        // The counter starts again for each message, and the exact count catches a missing
        // completion as well as a doubled one.
        int completions = 0;
        handler.beginRequest(readJson(itemsWith(message)), [&](JSONArray) { ++completions; });
        EXPECT_EQ(completions, 1) << message;
    }
}

}  // namespace
}  // namespace orvell::testing

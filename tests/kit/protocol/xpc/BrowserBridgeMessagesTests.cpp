/*
 * Checks the JSON records exchanged over the browser bridge and the description of the interface
 * that carries them. Each record test passes rows of an input text and the text expected when the
 * value is written again, with nullopt where the input must not read. Together the rows fix which
 * keys are required, how null is treated and the sorted key order of the output. The last test
 * looks up the two bridge methods by selector and checks what they take and what they reply with.
 */
#include <gtest/gtest.h>

#include "kit/protocol/xpc/BridgePollRequest.hpp"
#include "kit/protocol/xpc/BrowserBridgeXPCInterface.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/ExtensionResult.hpp"
#include "kit/protocol/xpc/OVBrowserBridgeXPCProtocol.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

// Expected texts are written the way payloads are, with each slash escaped: the version "1.2/3"
// comes back as "1.2\/3". Inputs may use the plain slash.
constexpr JsonStyle kPayload{.escapeSlashes = true};

TEST(BrowserBridgeMessagesTest, PollRequests) {
    // Input keys may come in any order, and a null extensionVersion is the same as none, so it is
    // left out on writing. Browser names must match in case, so "chrome" fails where "CHROME"
    // reads. The wait must be a whole number, but reading applies no lower bound: -5 is kept as it
    // is.
    expectRecordCases<BridgePollRequest>(
        {
            {R"({"browser":"CHROME","waitMilliseconds":25000})",
             R"({"browser":"CHROME","waitMilliseconds":25000})"},
            {R"({"waitMilliseconds":0,"extensionVersion":"1.2/3","browser":"SAFARI"})",
             R"({"browser":"SAFARI","extensionVersion":"1.2\/3","waitMilliseconds":0})"},
            {R"({"browser":"SAFARI","extensionVersion":null,"waitMilliseconds":-5})",
             R"({"browser":"SAFARI","waitMilliseconds":-5})"},
            {R"({"browser":"chrome","waitMilliseconds":1})", std::nullopt},
            {R"({"browser":"FIREFOX","waitMilliseconds":1})", std::nullopt},
            {R"({"browser":1,"waitMilliseconds":1})", std::nullopt},
            {R"({"browser":"SAFARI"})", std::nullopt},
            {R"({"browser":"SAFARI","waitMilliseconds":1.5})", std::nullopt},
            {R"({"waitMilliseconds":1})", std::nullopt},
        },
        kPayload);
    // Pins the constant to the same 25000 that the first row sends.
    EXPECT_EQ(BridgePollRequest::maximumWaitMilliseconds, 25000);
}

TEST(BrowserBridgeMessagesTest, PollRepliesAndCommands) {
    // The commands key is required, though its list may be empty. Within a command, arguments must
    // be an object even when there is nothing to pass: {} reads, while a missing key or an empty
    // array fails the whole reply and not just that command.
    expectRecordCases<BridgePollReply>(
        {
            {R"({"commands":[]})", R"({"commands":[]})"},
            {R"({"commands":[{"commandId":"c1","action":"open","arguments":{"url":"https://a/b"}}]})",
             R"({"commands":[{"action":"open","arguments":{"url":"https:\/\/a\/b"},"commandId":"c1"}]})"},
            {R"({"commands":[{"commandId":"c1","action":"list","arguments":{}}]})",
             R"({"commands":[{"action":"list","arguments":{},"commandId":"c1"}]})"},
            {"{}", std::nullopt},
            {R"({"commands":null})", std::nullopt},
            {R"({"commands":[{"commandId":"c1","action":"list"}]})", std::nullopt},
            {R"({"commands":[{"commandId":"c1","action":"list","arguments":[]}]})", std::nullopt},
            {R"({"commands":[{"action":"list","arguments":{}}]})", std::nullopt},
        },
        kPayload);
}

TEST(BrowserBridgeMessagesTest, ExtensionResults) {
    // Only commandId and ok are required. A null value reads as no value, so it disappears on
    // writing. An error needs both code and message, and ok must be a JSON boolean, not a text
    // such as "yes".
    expectRecordCases<ExtensionResult>(
        {
            {R"({"commandId":"c1","ok":true})", R"({"commandId":"c1","ok":true})"},
            {R"({"commandId":"c1","ok":true,"value":null})", R"({"commandId":"c1","ok":true})"},
            {R"({"commandId":"c1","ok":true,"value":{"title":"x"}})",
             R"({"commandId":"c1","ok":true,"value":{"title":"x"}})"},
            {R"({"ok":false,"commandId":"c2","error":{"message":"No tab.","code":"NOT_FOUND"}})",
             R"({"commandId":"c2","error":{"code":"NOT_FOUND","message":"No tab."},"ok":false})"},
            {R"({"commandId":"c1"})", std::nullopt},
            {R"({"ok":true})", std::nullopt},
            {R"({"commandId":"c1","ok":"yes"})", std::nullopt},
            {R"({"commandId":"c1","ok":false,"error":{"code":"X"}})", std::nullopt},
        },
        kPayload);
    // Keys in sorted order, absent ones left out.
    ExtensionResult full{"c", false, JSONValue(1), ExtensionFailure{"E", "m"}};
    // Value and error are both set here, and both are written: encoding doesn't make them exclude
    // each other.
    EXPECT_EQ(ConnectorPayload::encode(full),
              R"({"commandId":"c","error":{"code":"E","message":"m"},"ok":false,"value":1})");
}

TEST(BrowserBridgeMessagesTest, BridgeInterfaceSelectors) {
    const XPCInterfaceDescription& bridge = BrowserBridgeXPCInterface::bridge();
    EXPECT_EQ(bridge.name, "OVBrowserBridgeXPCProtocol");
    EXPECT_EQ(bridge.name, OVBrowserBridgeXPCProtocol::name);
    ASSERT_EQ(bridge.methods.size(), 2u);
    const XPCMethodDescription* poll = bridge.method("poll:reply:");
    // Stops the test when the selector isn't found, since the pointer is dereferenced below.
    ASSERT_NE(poll, nullptr);
    // The lookup returns a pointer into the method list and not to a copy, so comparing addresses
    // also fixes the position of poll as first.
    EXPECT_EQ(poll, &bridge.methods[0]);
    EXPECT_EQ(std::vector<XPCValueKind>(poll->arguments.begin(), poll->arguments.end()),
              std::vector<XPCValueKind>{XPCValueKind::data});
    EXPECT_TRUE(poll->hasReply);
    EXPECT_EQ(std::vector<XPCValueKind>(poll->replyArguments.begin(), poll->replyArguments.end()),
              std::vector<XPCValueKind>{XPCValueKind::data});
    const XPCMethodDescription* deliver = bridge.method("deliver:reply:");
    ASSERT_NE(deliver, nullptr);
    EXPECT_EQ(deliver, &bridge.methods[1]);
    EXPECT_TRUE(deliver->hasReply);
    // A reply without values is not the same as no reply: hasReply is true and the list of kinds
    // is empty, so the caller is still told when delivery is done.
    EXPECT_TRUE(deliver->replyArguments.empty());
    // Selectors match as a whole. "poll:" is only the beginning of "poll:reply:" and finds
    // nothing.
    EXPECT_EQ(bridge.method("poll:"), nullptr);
}

}  // namespace
}  // namespace orvell

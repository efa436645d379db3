/*
 * Compares the two connector interface descriptions with tables of expected selectors and value
 * kinds, and pins the matching C++ method signatures at compile time. Further tests cover the
 * reply object: its copies share one state, the first call wins even across threads, and the
 * callback is released afterwards. The last test joins both sides by sending approval requests
 * through a small client endpoint that answers even what it can't read.
 */
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/OVConnectorClientXPCProtocol.hpp"
#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"
#include "kit/protocol/xpc/SendApprovalRequest.hpp"

namespace orvell {
namespace {

using K = XPCValueKind;

// Holds one expected row. An empty replyArguments is valid with hasReply true, which means a bare
// acknowledgement, and with hasReply false, which means a one-way call.
struct ExpectedMethod {
    std::string_view selector;
    std::vector<K> arguments;
    bool hasReply;
    std::vector<K> replyArguments;
};

void expectInterface(const XPCInterfaceDescription& actual, std::string_view name,
                     const std::vector<ExpectedMethod>& expected) {
    EXPECT_EQ(actual.name, name);
    // Stops before the loop indexes past a shorter list. It leaves only this helper and not the
    // calling test, and it works here because the function returns void.
    ASSERT_EQ(actual.methods.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const XPCMethodDescription& m = actual.methods[i];
        SCOPED_TRACE(expected[i].selector);
        EXPECT_EQ(m.selector, expected[i].selector);
        EXPECT_EQ(std::vector<K>(m.arguments.begin(), m.arguments.end()), expected[i].arguments);
        EXPECT_EQ(m.hasReply, expected[i].hasReply);
        EXPECT_EQ(std::vector<K>(m.replyArguments.begin(), m.replyArguments.end()),
                  expected[i].replyArguments);
        // Looking up a method's own selector must lead back to the same element. This would fail
        // for the later of two entries that shared a selector.
        EXPECT_EQ(actual.method(m.selector), &m);
    }
    // Neither table has this selector; it is only the start of the connector's "call:reply:".
    EXPECT_EQ(actual.method("call:"), nullptr);
    EXPECT_EQ(actual.method(""), nullptr);
}

TEST(ConnectorXPCInterfaceTest, ConnectorSelectorsInDeclaredOrder) {
    // The order of rows counts, because the helper compares by index. The row for replayed events
    // takes optionalText, so its event id may be absent, and acknowledgeEvent is the only row
    // without a reply.
    expectInterface(ConnectorXPCInterface::connector(), "OVConnectorXPCProtocol",
                    {
                        {"manifestWithReply:", {}, true, {K::data}},
                        {"setPolicies:reply:", {K::data}, true, {}},
                        {"call:reply:", {K::data}, true, {K::data}},
                        {"diagnosticsWithReply:", {}, true, {K::data}},
                        {"replayEventsAfterEventId:reply:", {K::optionalText}, true, {}},
                        {"acknowledgeEvent:", {K::text}, false, {}},
                        {"localStatusWithReply:", {}, true, {K::data}},
                        {"resumeSendingWithAgentId:reply:", {K::text}, true, {}},
                        {"requestPermission:reply:", {K::text}, true, {K::text}},
                        {"localSettings:reply:", {K::data}, true, {K::data}},
                    });
}

TEST(ConnectorXPCInterfaceTest, ClientSelectorsInDeclaredOrder) {
    // Three of the four are one-way notices. Only the approval request waits for an answer, a
    // single boolean.
    expectInterface(ConnectorXPCInterface::client(), "OVConnectorClientXPCProtocol",
                    {
                        {"connectorDidEmitEvent:", {K::data}, false, {}},
                        {"connectorDidChange", {}, false, {}},
                        {"connectorDidSend:", {K::data}, false, {}},
                        {"connectorRequestsSendApproval:reply:", {K::data}, true, {K::boolean}},
                    });
}

// The methods take the kinds the table names, in its order.
using P = OVConnectorXPCProtocol;
using C = OVConnectorClientXPCProtocol;
using Data = std::string;
using Text = std::string;
// Data and Text are both std::string, so these checks fix the number, order and C++ types of the
// arguments but can't tell data from text. That difference is covered only by the kinds in the
// tables above.
static_assert(std::is_same_v<decltype(&P::manifestWithReply), void (P::*)(XPCReply<Data>)>);
static_assert(std::is_same_v<decltype(&P::setPolicies), void (P::*)(Data, XPCReply<>)>);
static_assert(std::is_same_v<decltype(&P::call), void (P::*)(Data, XPCReply<Data>)>);
static_assert(std::is_same_v<decltype(&P::diagnosticsWithReply), void (P::*)(XPCReply<Data>)>);
// The optional parameter matches the optionalText kind in the table.
static_assert(std::is_same_v<decltype(&P::replayEventsAfterEventId),
                             void (P::*)(std::optional<Text>, XPCReply<>)>);
static_assert(std::is_same_v<decltype(&P::acknowledgeEvent), void (P::*)(Text)>);
static_assert(std::is_same_v<decltype(&P::localStatusWithReply), void (P::*)(XPCReply<Data>)>);
static_assert(
    std::is_same_v<decltype(&P::resumeSendingWithAgentId), void (P::*)(Text, XPCReply<>)>);
static_assert(std::is_same_v<decltype(&P::requestPermission), void (P::*)(Text, XPCReply<Text>)>);
static_assert(std::is_same_v<decltype(&P::localSettings), void (P::*)(Data, XPCReply<Data>)>);
static_assert(std::is_same_v<decltype(&C::connectorDidEmitEvent), void (C::*)(Data)>);
static_assert(std::is_same_v<decltype(&C::connectorDidChange), void (C::*)()>);
static_assert(std::is_same_v<decltype(&C::connectorDidSend), void (C::*)(Data)>);
static_assert(
    std::is_same_v<decltype(&C::connectorRequestsSendApproval), void (C::*)(Data, XPCReply<bool>)>);

TEST(XPCReplyTest, OnlyTheFirstCallOfAnyCopyIsDelivered) {
    std::vector<std::string> delivered;
    XPCReply<std::string> reply([&](std::string s) { delivered.push_back(std::move(s)); });
    const XPCReply<std::string> copy = reply;
    EXPECT_FALSE(copy.wasCalled());
    // The copy is const and can still be called. It uses up the shared state, so the original and
    // the copy both do nothing afterwards.
    copy("first");
    reply("second");
    copy("third");
    EXPECT_EQ(delivered, std::vector<std::string>{"first"});
    EXPECT_TRUE(reply.wasCalled());

    XPCReply<> empty;
    // A default-made reply has no callback. Calling it is allowed and doesn't mark it as called.
    empty();  // does nothing
    EXPECT_FALSE(empty.wasCalled());
}

TEST(XPCReplyTest, RacingCallersDeliverOnce) {
    // Atomic so that a second delivery from another thread would be counted reliably and not
    // become a data race in the test itself.
    std::atomic<int> deliveries{0};
    XPCReply<bool> reply([&](bool) { ++deliveries; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Each thread holds its own copy, so the guard has to work across copies and not just
        // within one object. Even indices send true and odd ones false; which of them wins is left
        // open.
        threads.emplace_back([reply, i] { reply(i % 2 == 0); });
    }
    for (std::thread& t : threads) {
        // Joining comes before the count is read, and also before the threads are destroyed, since
        // destroying a joinable thread ends the program.
        t.join();
    }
    EXPECT_EQ(deliveries.load(), 1);
}

TEST(XPCReplyTest, ReleasesWhatItHeldOnceCalled) {
    auto held = std::make_shared<int>(1);
    XPCReply<> reply([held] {});
    const std::weak_ptr<int> watch = held;
    // Drops the test's own reference, which leaves the callback's capture as the only owner.
    // Without this the pointer could never expire below.
    held.reset();
    EXPECT_FALSE(watch.expired());
    reply();
    // The reply object is still alive here, so the release comes from the call and not from
    // destruction. Otherwise captured objects would live as long as the last copy of the reply.
    EXPECT_TRUE(watch.expired());
}

// A client endpoint reading its payloads the way every receiver does: what doesn't read
// still gets its answer.
class ApprovalEndpoint : public OVConnectorClientXPCProtocol {
public:
    void connectorDidEmitEvent(std::string) override {}
    void connectorDidChange() override {}
    void connectorDidSend(std::string) override {}
    // Both paths reply exactly once. A request that doesn't read is refused before it is recorded,
    // so the sender isn't left waiting and nobody is asked about it.
    void connectorRequestsSendApproval(std::string data, XPCReply<bool> reply) override {
        const auto request = ConnectorPayload::decodeIfValid<SendApprovalRequest>(data);
        if (!request) {
            reply(false);
            return;
        }
        asked.push_back(*request);
        reply(true);
    }
    // Holds only requests that did read, in order of arrival.
    std::vector<SendApprovalRequest> asked;
};

TEST(ConnectorXPCInterfaceTest, AnApprovalThatDoesntReadIsRefusedWithoutAsking) {
    ApprovalEndpoint endpoint;
    std::vector<bool> answers;
    XPCReply<bool> reply([&](bool approved) { answers.push_back(approved); });
    // Lacks timeoutMilliseconds, a required key, so decoding gives no request.
    endpoint.connectorRequestsSendApproval(R"({"agentName":"A","chatName":"C","text":"T"})", reply);
    endpoint.connectorRequestsSendApproval(
        ConnectorPayload::encode(SendApprovalRequest{"A", "C", "T", 20000}),
        XPCReply<bool>([&](bool approved) { answers.push_back(approved); }));
    // The replies run within the calls, so the answers stand in call order: false for the
    // unreadable request, then true. Only the second one reached the asked list.
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    EXPECT_EQ(endpoint.asked.size(), 1u);
}

}  // namespace
}  // namespace orvell

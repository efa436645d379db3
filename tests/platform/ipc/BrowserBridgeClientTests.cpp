/*
 * Runs BrowserBridgeClient against a real IPCListener whose exported FakeBridge logs each payload
 * and answers polls from a script. Both ends live in this one process, so a test decides who is
 * trusted by choosing which bundle identifiers its PeerVerifier maps to the test program. A
 * payload goes from the client through a socket in a temporary folder to FakeBridge, and the
 * parsed answer comes back through a OneShot the test waits on. Replies have to be scripted before
 * the poll that should get them, because a poll that finds the script empty is held. The last test
 * exercises AnswerOnce alone, without a bridge.
 */
#include "platform/ipc/BrowserBridgeClient.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/protocol/xpc/BrowserBridgeXPCInterface.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/AnswerOnce.hpp"
#include "platform/ipc/BrowserBridgeXPCProxy.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "tests/platform/ipc/IPCTesting.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::awaitValue;
using testing::Recorder;

const std::string kBrowser(OrvellIdentity::browserBundleIdentifier);
const std::string kSafari(OrvellIdentity::safariExtensionBundleIdentifier);

// A verifier for which the named identifiers are this test program.
std::shared_ptr<const PeerVerifier> verifierWhereThisProgramIs(
    std::initializer_list<std::string> identifiers) {
    // Both identifiers start out mapped to programs other than this one, so an empty list gives a
    // verifier that takes this program for neither. With {kBrowser}, only that entry becomes
    // "platform_tests" and kSafari keeps "OrvellSafariExtension".
    std::map<std::string, std::string, std::less<>> programs{{kBrowser, "OrvellBrowser"},
                                                             {kSafari, "OrvellSafariExtension"}};
    for (const std::string& identifier : identifiers) {
        programs[identifier] = "platform_tests";
    }
    return std::make_shared<ProgramPeerVerifier>(programs, testing::programFolder(), ::geteuid());
}

// The Browser agent's side of the bridge: records every payload and answers polls from a script
// (a poll beyond the script is held until released).
class FakeBridge final : public OVBrowserBridgeXPCProtocol {
public:
    Recorder log;

    void script(std::string reply) {
        // Tests fill the script from their own thread while polls take from it on the listener's
        // side, so both go through the mutex.
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }

    void poll(std::string request, XPCReply<std::string> reply) override {
        std::lock_guard lock(mutex_);
        // Logged once held or answered, so a test that saw the poll knows which it was.
        if (replies_.empty()) {
            // The reply block is stored, not dropped: a block dropped without an answer would end
            // the call with an error, and the poll would no longer be pending.
            held_.push_back(std::move(reply));
        } else {
            reply(std::move(replies_.front()));
            replies_.pop_front();
        }
        log.add("poll " + request);
    }
    void deliver(std::string result, XPCReply<> reply) override {
        // Logged before the reply, so a test that has its answer also finds the entry.
        log.add("deliver " + result);
        reply();
    }

private:
    std::mutex mutex_;
    std::deque<std::string> replies_;
    std::vector<XPCReply<std::string>> held_;
};

class BrowserBridgeClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The delegate captures the fixture, so the listener goes first. The empty sync then waits
        // for blocks already queued on the serial queue.
        listener.reset();
        queue.sync([] {});
    }

    // The bridge as the Browser agent runs it: for the native-messaging host (this program
    // here) and the Safari extension handler.
    void startBridge(
        std::shared_ptr<const PeerVerifier> verifier = verifierWhereThisProgramIs({kBrowser})) {
        listener = std::make_unique<IPCListener>(
            std::string(OrvellIdentity::browserBridgeServiceName),
            CodeSigningRequirement::peerRequirementAnyOf({kBrowser, kSafari}), queue,
            IPCOptions{temp / "sockets", std::move(verifier)});
        // Set before resume, so the first connection already finds a delegate to export the bridge
        // to it.
        listener->setDelegate([this](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(std::make_shared<BrowserBridgeXPCExport>(bridge));
            return true;
        });
        listener->resume();
    }

    // A client that takes this program for the Browser agent.
    std::unique_ptr<BrowserBridgeClient> makeClient() {
        return std::make_unique<BrowserBridgeClient>(
            IPCOptions{temp / "sockets", verifierWhereThisProgramIs({kBrowser})});
    }

    std::optional<BridgePollReply> poll(BrowserBridgeClient& client,
                                        const BridgePollRequest& request) {
        OneShot<std::optional<BridgePollReply>> answer;
        // Counts callbacks besides waiting for one, so that an answer given twice before the check
        // fails the test.
        std::atomic<int> calls{0};
        client.poll(request, [&calls, answer](std::optional<BridgePollReply> reply) {
            // Counted before resolving, so the waiting thread can't read 0 after it has been
            // woken.
            ++calls;
            answer.resolve(std::move(reply));
        });
        auto reply = awaitValue(answer);
        EXPECT_EQ(calls.load(), 1);
        return reply;
    }

    // Returns what the client reports for the delivery: true once the bridge has acknowledged it,
    // false when it couldn't be reached.
    bool deliver(BrowserBridgeClient& client, const ExtensionResult& result) {
        OneShot<bool> answer;
        client.deliver(result, [answer](bool delivered) { answer.resolve(delivered); });
        return awaitValue(answer);
    }

    // Members are destroyed in reverse order, so the folder holding the socket outlives the queue,
    // the bridge and the listener.
    testing::TemporaryFolder temp;
    SerialQueue queue{"bridge"};
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    std::unique_ptr<IPCListener> listener;
};

const BridgePollRequest kSafariPoll{BrowserKind::safari, "1.0", 15000};

TEST_F(BrowserBridgeClientTest, PollsAndDeliversCrossAsSortedJson) {
    startBridge();
    auto client = makeClient();
    bridge->script(
        R"({"commands":[{"commandId":"c1","action":"open","arguments":{"url":"https:\/\/x"}}]})");
    std::optional<BridgePollReply> reply = poll(*client, kSafariPoll);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->commands.size(), 1u);
    EXPECT_EQ(reply->commands[0].commandId, "c1");
    EXPECT_EQ(reply->commands[0].arguments.find("url")->stringValue(), "https://x");

    // The absent last field must leave no key in the JSON, not a null; the expected text below
    // ends after "value".
    ExtensionResult result{"c1", true, JSONValue(JSONObject{{"title", JSONValue("a/b")}}),
                           std::nullopt};
    EXPECT_TRUE(deliver(*client, result));
    EXPECT_EQ(bridge->log.entries(),
              (std::vector<std::string>{
                  R"(poll {"browser":"SAFARI","extensionVersion":"1.0","waitMilliseconds":15000})",
                  R"(deliver {"commandId":"c1","ok":true,"value":{"title":"a\/b"}})"}));
    // The poll and the delivery went over the same connection.
    EXPECT_EQ(listener->connectionCount(), 1u);
}

TEST_F(BrowserBridgeClientTest, RepliesAreReadAsPollRepliesOrNone) {
    startBridge();
    auto client = makeClient();
    struct Case {
        const char* reply;
        // The number of commands expected, or nullopt where the text must not be read as a reply.
        // An empty list is a reply with 0 commands, which differs from none.
        std::optional<std::size_t> commands;
    };
    // The refused texts are an object without "commands", text that isn't JSON, a command with
    // nothing but its id, and a byte that can't occur in UTF-8.
    for (const Case& c : std::vector<Case>{{R"({"commands":[]})", 0},
                                           {"{}", std::nullopt},
                                           {"not json", std::nullopt},
                                           {R"({"commands":[{"commandId":"c"}]})", std::nullopt},
                                           {"\xff", std::nullopt}}) {
        SCOPED_TRACE(c.reply);
        bridge->script(c.reply);
        std::optional<BridgePollReply> reply = poll(*client, kSafariPoll);
        EXPECT_EQ(reply.has_value(), c.commands.has_value());
        if (reply && c.commands) {
            EXPECT_EQ(reply->commands.size(), *c.commands);
        }
    }
}

TEST_F(BrowserBridgeClientTest, WhatCannotBeWrittenCrossesAsAnEmptyObject) {
    startBridge();
    auto client = makeClient();
    // JSON has no form for NaN, so this result can't be written. The delivery still goes out, as
    // "{}", and is acknowledged.
    ExtensionResult unwritable{"c1", true, JSONValue(std::numeric_limits<double>::quiet_NaN()),
                               std::nullopt};
    EXPECT_TRUE(deliver(*client, unwritable));
    EXPECT_EQ(bridge->log.entries(), std::vector<std::string>{"deliver {}"});
}

TEST_F(BrowserBridgeClientTest, WithoutABridgeItAnswersNoneOrFalseAndTriesAgainNextTime) {
    auto client = makeClient();
    // Nothing listens yet. The same client object is used again once the bridge is up, so an early
    // failure must not stick to it.
    EXPECT_EQ(poll(*client, kSafariPoll), std::nullopt);
    EXPECT_FALSE(deliver(*client, ExtensionResult{"c1", false, std::nullopt, std::nullopt}));

    startBridge();
    bridge->script(R"({"commands":[]})");
    std::optional<BridgePollReply> reply = poll(*client, kSafariPoll);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->commands.empty());
}

TEST_F(BrowserBridgeClientTest, ABridgeThatEndsDuringAPollGivesNoneAndTheConnectionIsUsedAgain) {
    startBridge();
    auto client = makeClient();
    OneShot<std::optional<BridgePollReply>> pending;
    client->poll(kSafariPoll, [pending](std::optional<BridgePollReply> r) { pending.resolve(r); });
    // The script is empty, so a logged poll is a held one. Without this wait the listener could go
    // before the poll arrived, which would test a missing bridge instead.
    ASSERT_TRUE(bridge->log.waitFor(1));
    listener.reset();
    EXPECT_EQ(awaitValue(pending), std::nullopt);

    startBridge();
    // This answers the next poll, not the one still held from before: script() only feeds polls
    // that arrive later.
    bridge->script(R"({"commands":[]})");
    EXPECT_TRUE(poll(*client, kSafariPoll).has_value());
}

TEST_F(BrowserBridgeClientTest, EachSideRefusesAPeerThatIsNotItsProgram) {
    // A listener that isn't the Browser agent never sees the poll.
    startBridge();
    auto doubting = std::make_unique<BrowserBridgeClient>(
        IPCOptions{temp / "sockets", verifierWhereThisProgramIs({})});
    EXPECT_EQ(poll(*doubting, kSafariPoll), std::nullopt);
    EXPECT_FALSE(deliver(*doubting, ExtensionResult{"c1", true, std::nullopt, std::nullopt}));

    // A bridge that takes this program for neither relay refuses it.
    listener.reset();
    startBridge(verifierWhereThisProgramIs({}));
    auto client = makeClient();
    EXPECT_EQ(poll(*client, kSafariPoll), std::nullopt);
    // Lets work already queued for the refused connection finish, so the empty log isn't read too
    // early. It covers both halves of the test.
    queue.sync([] {});
    EXPECT_TRUE(bridge->log.entries().empty());
}

TEST_F(BrowserBridgeClientTest, ConcurrentFirstCallsShareOneConnection) {
    startBridge();
    auto client = makeClient();
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i) {
        // One reply for each poll. With fewer, a poll would be held and the count below would
        // never reach 16.
        bridge->script(R"({"commands":[]})");
    }
    std::atomic<int> answered{0};
    OneShot<bool> all;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto count = [&, all](bool) {
                // Eight threads each make a poll and a delivery, 16 answers in all. The increment
                // is atomic, so exactly one callback sees 16 and resolves.
                if (++answered == 2 * kThreads) {
                    all.resolve(true);
                }
            };
            client->poll(BridgePollRequest{BrowserKind::chrome, std::nullopt, i},
                         [count](std::optional<BridgePollReply> r) { count(r.has_value()); });
            client->deliver(
                ExtensionResult{"c" + std::to_string(i), true, std::nullopt, std::nullopt}, count);
        });
    }
    for (std::thread& t : threads) {
        // Joining only means that the calls were made; their answers may still be on the way,
        // which is why `all` is awaited next.
        t.join();
    }
    EXPECT_TRUE(awaitValue(all));
    EXPECT_EQ(answered.load(), 2 * kThreads);
    EXPECT_EQ(listener->connectionCount(), 1u);
}

TEST(AnswerOnceTest, OnlyTheFirstAnswerReachesTheCallback) {
    std::atomic<int> calls{0};
    std::atomic<int> value{-1};
    // The callback refers to locals of the test, which is sound because every answering thread is
    // joined before they are read.
    auto once = std::make_shared<AnswerOnce<int>>([&](int v) {
        ++calls;
        value = v;
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([once, i] { once->answer(i); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(calls.load(), 1);
    // Any of 0 to 7 may win the race, so the check is only that the initial -1 was replaced.
    EXPECT_GE(value.load(), 0);

    // The callback runs outside the lock, so it may answer again (which does nothing).
    std::shared_ptr<AnswerOnce<bool>> reentrant;
    int reentrantCalls = 0;
    // Captures the pointer by reference because it is still null while the lambda is being made;
    // it is set by the time answer(true) runs the callback.
    reentrant = std::make_shared<AnswerOnce<bool>>([&](bool) {
        ++reentrantCalls;
        reentrant->answer(false);
    });
    reentrant->answer(true);
    EXPECT_EQ(reentrantCalls, 1);
}

}  // namespace
}  // namespace orvell

/*
 * Exercises the exchange between callers that send commands and browsers that poll for them, with
 * the loop's clock moved by hand so that deadlines can be checked to the millisecond. A sent
 * command sits in its browser's queue until a poll takes it, or goes straight to a poll already
 * waiting; delivering a result under the command's id then completes the send. Polls also decide
 * which browsers count as connected. The fixture's helpers spawn a task, run the loop until idle
 * and return an outcome, which stays empty until the test advances time or supplies the other half
 * of the exchange.
 */
#include "connectors/browser/BrowserBroker.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/runtime/ManualLoop.hpp"

namespace orvell::browser {
namespace {

using namespace std::chrono_literals;

// A broker on virtual time, and tasks whose results the test reads once they are done.
class BrokerTest : public ::testing::Test {
protected:
    // The value stays empty while the task is suspended, and also when it is cancelled, so an
    // empty outcome means "not finished".
    template <class T>
    struct Outcome {
        std::optional<T> value;
    };

    // Returns with the reply already set when the wait is zero or commands were queued; otherwise
    // the poll is left suspended, and a later send or an advance of the clock finishes it.
    std::shared_ptr<Outcome<BridgePollReply>> poll(BrowserKind browser, std::int64_t waitMs,
                                                   std::optional<std::string> version = {}) {
        auto outcome = std::make_shared<Outcome<BridgePollReply>>();
        spawn(loop, run(broker->poll({browser, std::move(version), waitMs}), outcome));
        loop.runUntilIdle();
        return outcome;
    }

    // By the time this returns, the command is queued or has been handed to a waiting poll, so
    // calls made one after another fix the queue order.
    std::shared_ptr<Outcome<ExtensionResult>> send(BrowserKind browser, std::string action = "a",
                                                   MainLoop::Duration timeout = 18s) {
        auto outcome = std::make_shared<Outcome<ExtensionResult>>();
        spawn(loop, run(broker->send(std::move(action), {}, browser, timeout), outcome));
        loop.runUntilIdle();
        return outcome;
    }

    // The coroutine takes its own share of the outcome, so the result has somewhere to go even if
    // the test drops its pointer, as the bare poll() calls below do.
    template <class T>
    static Task<void> run(Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
        outcome->value = co_await std::move(task);
    }

    static ExtensionResult okResult(const std::string& commandId, JSONValue value) {
        return {commandId, true, std::move(value), std::nullopt};
    }

    // Must be declared before the broker: members are destroyed in reverse order, and the broker
    // uses this loop and reads its clock through the lambda.
    ManualLoop loop;
    std::shared_ptr<BrowserBroker> broker =
        BrowserBroker::make(loop, [this] { return loop.now(); });
};

TEST_F(BrokerTest, PollWaitsAreClampedToZeroUpTo25Seconds) {
    struct Case {
        std::int64_t requested;
        MainLoop::Duration wait;
    };
    // The two extremes of the 64-bit range catch a clamp applied only after a conversion or
    // addition that could overflow.
    const Case cases[] = {
        {0, 0ms}, {-5, 0ms},          {std::numeric_limits<std::int64_t>::min(), 0ms},
        {1, 1ms}, {60'000, 25'000ms}, {std::numeric_limits<std::int64_t>::max(), 25'000ms},
    };
    // The cases share one broker and loop, so a timer left by one case shows in that case's
    // pending count instead of disturbing the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        auto reply = poll(BrowserKind::safari, c.requested);
        // For a zero wait this block is skipped: the reply must already be there, without the
        // clock having moved.
        if (c.wait > 0ms) {
            loop.advance(c.wait - 1ms);
            EXPECT_FALSE(reply->value);
            loop.advance(1ms);
        }
        ASSERT_TRUE(reply->value);
        EXPECT_TRUE(reply->value->commands.empty());
        EXPECT_EQ(loop.pendingCount(), 0u);
    }
}

TEST_F(BrokerTest, AnImmediatePollConnectsTheBrowserFor40Seconds) {
    poll(BrowserKind::chrome, 0);
    EXPECT_TRUE(broker->isConnected(BrowserKind::chrome));
    EXPECT_FALSE(broker->isConnected(BrowserKind::safari));
    loop.advance(39'900ms);
    EXPECT_TRUE(broker->isConnected(BrowserKind::chrome));
    // Brings the total to exactly 40 s, which already counts as disconnected; the limit itself is
    // excluded.
    loop.advance(100ms);
    EXPECT_FALSE(broker->isConnected(BrowserKind::chrome));
}

TEST_F(BrokerTest, QueuedCommandsGoToTheNextPollInOrderEvenWithoutAWait) {
    auto first = send(BrowserKind::safari, "one");
    auto second = send(BrowserKind::safari, "two");
    auto third = send(BrowserKind::safari, "three");
    auto reply = poll(BrowserKind::safari, 0);
    ASSERT_TRUE(reply->value);
    ASSERT_EQ(reply->value->commands.size(), 3u);
    EXPECT_EQ(reply->value->commands[0].action, "one");
    EXPECT_EQ(reply->value->commands[1].action, "two");
    EXPECT_EQ(reply->value->commands[2].action, "three");
    // The first reply emptied the queue, so a command is handed out once even though none has been
    // answered yet.
    auto next = poll(BrowserKind::safari, 0);
    EXPECT_TRUE(next->value->commands.empty());

    for (const ExtensionCommand& command : reply->value->commands) {
        EXPECT_EQ(command.commandId.size(), 36u);
        EXPECT_EQ(command.commandId.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
        broker->deliver(okResult(command.commandId, JSONValue(command.action)));
    }
    loop.runUntilIdle();
    EXPECT_EQ(first->value->value, JSONValue("one"));
    EXPECT_EQ(third->value->value, JSONValue("three"));
    EXPECT_TRUE(second->value->ok);
    EXPECT_EQ(broker->waitingCount(), 0u);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(BrokerTest, ASendWakesExactlyOneOfTwoWaitingPolls) {
    auto a = poll(BrowserKind::chrome, 10'000);
    auto b = poll(BrowserKind::chrome, 20'000);
    auto sent = send(BrowserKind::chrome, "go");
    // Either poll may be the one woken; the test requires only that exactly one was, then names
    // them by outcome.
    const bool aTook = a->value.has_value();
    ASSERT_NE(aTook, b->value.has_value());
    auto& taken = aTook ? a : b;
    auto& other = aTook ? b : a;
    ASSERT_EQ(taken->value->commands.size(), 1u);
    EXPECT_EQ(taken->value->commands[0].action, "go");

    broker->deliver(okResult(taken->value->commands[0].commandId, {}));
    loop.runUntilIdle();
    EXPECT_TRUE(sent->value->ok);
    // Long enough for either poll to reach its deadline, whichever was left waiting.
    loop.advance(20'000ms);
    ASSERT_TRUE(other->value);
    EXPECT_TRUE(other->value->commands.empty());
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(BrokerTest, AnUnansweredSendTimesOutAndItsCommandNeverReachesAPoll) {
    auto sent = send(BrowserKind::safari, "x", 18s);
    loop.advance(17'999ms);
    EXPECT_FALSE(sent->value);
    loop.advance(1ms);
    ASSERT_TRUE(sent->value);
    EXPECT_FALSE(sent->value->ok);
    EXPECT_EQ(sent->value->value, std::nullopt);
    ASSERT_TRUE(sent->value->error);
    EXPECT_EQ(sent->value->error->code, "TIMEOUT");
    EXPECT_EQ(sent->value->error->message, "The browser didn't answer in time.");
    // The time-out also withdraws the command from the queue; otherwise the browser would carry
    // out an action whose caller has already been told it failed.
    EXPECT_TRUE(poll(BrowserKind::safari, 0)->value->commands.empty());
    EXPECT_EQ(broker->waitingCount(), 0u);
}

TEST_F(BrokerTest, LateAndRepeatedDeliveriesAreDropped) {
    auto waiting = poll(BrowserKind::safari, 25'000);
    auto sent = send(BrowserKind::safari);
    const std::string id = waiting->value->commands.at(0).commandId;
    broker->deliver(okResult(id, JSONValue("first")));
    // The first delivery used up the waiter for this id, so this one finds nothing to complete,
    // just like the unknown id after it.
    broker->deliver(okResult(id, JSONValue("second")));
    broker->deliver(okResult("UNKNOWN", JSONValue("third")));
    loop.runUntilIdle();
    EXPECT_EQ(sent->value->value, JSONValue("first"));

    // Here the command does reach a poll, but its result comes after the 1 s deadline and must not
    // replace the error already reported.
    auto taker = poll(BrowserKind::safari, 25'000);
    auto late = send(BrowserKind::safari, "late", 1s);
    loop.advance(1s);
    EXPECT_EQ(late->value->error->code, "TIMEOUT");
    broker->deliver(okResult(taker->value->commands.at(0).commandId, JSONValue("late")));
    loop.runUntilIdle();
    EXPECT_EQ(late->value->error->code, "TIMEOUT");
    EXPECT_EQ(broker->waitingCount(), 0u);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

// Both races: the loser finds its waiter gone, and each waiter resumes once.
TEST_F(BrokerTest, RacesForOneWaiterResolveInFavourOfWhicheverRunsFirst) {
    // A command and the poll's own expiry in the same instant: the expiry was scheduled first,
    // so it wins and the command stays queued for the next poll.
    auto waiting = poll(BrowserKind::chrome, 1'000);
    std::shared_ptr<Outcome<ExtensionResult>> sent;
    // Spawns the task directly because the send() helper would run the loop from inside one of its
    // own callbacks.
    loop.after(1'000ms, [&] {
        auto outcome = std::make_shared<Outcome<ExtensionResult>>();
        spawn(loop, run(broker->send("raced", {}, BrowserKind::chrome, 5s), outcome));
        sent = outcome;
    });
    loop.advance(1'000ms);
    ASSERT_TRUE(waiting->value);
    EXPECT_TRUE(waiting->value->commands.empty());
    auto next = poll(BrowserKind::chrome, 0);
    ASSERT_EQ(next->value->commands.size(), 1u);

    // A delivery and the time-out in the same instant: the time-out was scheduled first.
    const std::string id = next->value->commands[0].commandId;
    // The send started at 1 s with a 5 s limit, so its time-out and this delivery both fall at 6
    // s.
    loop.after(5'000ms, [&] { broker->deliver(okResult(id, JSONValue(true))); });
    loop.advance(5'000ms);
    ASSERT_TRUE(sent->value);
    EXPECT_EQ(sent->value->error->code, "TIMEOUT");
    loop.runUntilIdle();
    EXPECT_EQ(broker->waitingCount(), 0u);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

// Time never advances here, so the 25 s poll timers and 18 s send timers cannot expire by
// themselves: without cancellation, 50 rounds would leave 100 pending.
TEST_F(BrokerTest, TakingAWaiterCancelsTheOtherPathsTimer) {
    for (int i = 0; i < 50; ++i) {
        auto waiting = poll(BrowserKind::safari, 25'000);
        auto sent = send(BrowserKind::safari);
        broker->deliver(okResult(waiting->value->commands.at(0).commandId, {}));
        loop.runUntilIdle();
        ASSERT_TRUE(sent->value);
    }
    EXPECT_EQ(loop.pendingCount(), 0u);
    EXPECT_EQ(broker->waitingCount(), 0u);
}

TEST_F(BrokerTest, AnExtensionVersionStaysUntilAnotherIsReported) {
    EXPECT_EQ(broker->extensionVersion(BrowserKind::safari), std::nullopt);
    poll(BrowserKind::safari, 0, "1.2");
    // A poll that carries no version leaves the stored one in place.
    poll(BrowserKind::safari, 0);
    EXPECT_EQ(broker->extensionVersion(BrowserKind::safari), "1.2");
    poll(BrowserKind::safari, 0, "1.3");
    EXPECT_EQ(broker->extensionVersion(BrowserKind::safari), "1.3");
    EXPECT_EQ(broker->extensionVersion(BrowserKind::chrome), std::nullopt);
}

TEST_F(BrokerTest, ChangeNoticesReportBrowsersThatWentAwayAndCallBackOncePerChange) {
    int changes = 0;
    std::set<BrowserKind> connectedWhenCalled;
    // Asks the broker for its connected browsers from within the callback, which shows that the
    // new state is in place before the callback runs.
    broker->setOnChange([&] {
        ++changes;
        connectedWhenCalled.clear();
        for (BrowserKind b : broker->connectedBrowsers()) {
            connectedWhenCalled.insert(b);
        }
    });
    poll(BrowserKind::safari, 0);
    EXPECT_EQ(changes, 1);
    loop.advance(5s);
    poll(BrowserKind::chrome, 0);  // joins: callback, nothing went away
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(connectedWhenCalled, (std::set{BrowserKind::safari, BrowserKind::chrome}));
    EXPECT_TRUE(broker->noticeConnectionChange().empty());

    loop.advance(35s);  // Safari's last activity 40 s back, Chrome's 35 s
    EXPECT_EQ(broker->noticeConnectionChange(), std::set{BrowserKind::safari});
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(connectedWhenCalled, std::set{BrowserKind::chrome});
    // A departure is reported once; asking again gives an empty set and no further callback.
    EXPECT_TRUE(broker->noticeConnectionChange().empty());
    EXPECT_EQ(changes, 3);

    // A departure that another browser's poll notices first still reaches the next notice.
    poll(BrowserKind::safari, 0);
    loop.advance(40s);
    poll(BrowserKind::chrome, 0);  // Chrome also went away; its own poll reconnects it
    // Safari's return at 40 s was change four. At 80 s both have lapsed, and Chrome's poll turns
    // the known set from both into Chrome alone: change five. Chrome's own gap is not reported,
    // since it is back before the next notice.
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(broker->noticeConnectionChange(), std::set{BrowserKind::safari});
    EXPECT_EQ(changes, 5);
    EXPECT_TRUE(broker->noticeConnectionChange().empty());
}

TEST_F(BrokerTest, AWaitingPollKeepsItsBrowserConnectedForItsWholeWait) {
    auto waiting = poll(BrowserKind::chrome, 25'000);
    loop.advance(24'999ms);
    EXPECT_TRUE(broker->isConnected(BrowserKind::chrome));
    loop.advance(1ms);
    ASSERT_TRUE(waiting->value);
    // The wait ended at 25 s, so the connection lasts until 65 s; counted from the start of the
    // poll it would have lapsed at 40 s.
    loop.advance(39'999ms);  // the end of the wait counts as activity
    EXPECT_TRUE(broker->isConnected(BrowserKind::chrome));
    loop.advance(1ms);
    EXPECT_FALSE(broker->isConnected(BrowserKind::chrome));
}

TEST_F(BrokerTest, ConnectedBrowsersListTheOneSeenLastFirst) {
    EXPECT_TRUE(broker->connectedBrowsers().empty());
    poll(BrowserKind::chrome, 0);
    poll(BrowserKind::safari, 0);
    // Equal times: Safari first.
    EXPECT_EQ(broker->connectedBrowsers(), (std::vector{BrowserKind::safari, BrowserKind::chrome}));
    loop.advance(1s);
    poll(BrowserKind::chrome, 0);
    EXPECT_EQ(broker->connectedBrowsers(), (std::vector{BrowserKind::chrome, BrowserKind::safari}));
}

TEST_F(BrokerTest, AGoneBrokerLeavesNoTimerBehind) {
    auto waitingPoll = std::make_shared<Outcome<BridgePollReply>>();
    auto waitingSend = std::make_shared<Outcome<ExtensionResult>>();
    // Spawned without the helpers because the handles are needed for cancelling. The two use
    // different browsers, so the command cannot answer the poll and both stay suspended, with one
    // timer each.
    TaskHandle pollTask =
        spawn(loop, run(broker->poll({BrowserKind::safari, std::nullopt, 10'000}), waitingPoll));
    TaskHandle sendTask =
        spawn(loop, run(broker->send("x", {}, BrowserKind::chrome, 5s), waitingSend));
    loop.runUntilIdle();
    EXPECT_EQ(loop.pendingCount(), 2u);
    pollTask.cancel();
    sendTask.cancel();
    loop.runUntilIdle();
    // Expires only if the fixture held the last reference, so it shows that neither the cancelled
    // tasks nor a timer still owns the broker.
    std::weak_ptr<BrowserBroker> weak = broker;
    broker.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(loop.pendingCount(), 0u);
    // Passes both deadlines, 5 s and 10 s, with the broker gone; the outcomes must stay empty.
    loop.advance(10s);
    EXPECT_FALSE(waitingPoll->value);
    EXPECT_FALSE(waitingSend->value);
}

}  // namespace
}  // namespace orvell::browser

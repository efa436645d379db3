/*
 * Checks a single-use answer that the first resolve or time-out settles; later attempts return
 * false and change nothing. Copies share one answer, so a test can hand a copy to a coroutine or a
 * thread and resolve its own. A coroutine waits with co_await and is resumed through its loop,
 * while a plain thread blocks in waitFor.
 */
#include "platform/runtime/OneShot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/runtime/ManualLoop.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;

// Awaits `answer` once and records what it got and how often it woke.
Task<void> await(OneShot<int> answer, std::vector<int>& got) {
    // The answer is a copy kept in the coroutine frame, but got is a reference and must outlive
    // the task.
    got.push_back(co_await answer);
}

TEST(OneShotTest, FirstOfReplyAndTimeOutWins) {
    struct Case {
        const char* name;
        std::optional<MainLoop::Duration> replyAfter;  // none: no reply
        int expected;
    };
    const Case cases[] = {
        {"reply before the time-out", 9s, 1},
        {"reply at the same instant loses to the earlier-armed time-out", 10s, -1},
        {"no reply", std::nullopt, -1},
        {"reply after the time-out is dropped", 11s, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLoop loop;
        OneShot<int> answer;
        // The time-out is armed before the reply timer, and that order decides the 10s case: both
        // are due together, the time-out runs first, and the result is -1.
        answer.expireAfter(loop, 10s, -1);
        std::vector<int> got;
        spawn(loop, await(answer, got));
        // Stays empty unless the reply callback runs, so the comparison below also fails if the
        // callback was never called.
        std::optional<bool> replyWon;
        if (c.replyAfter) {
            loop.after(*c.replyAfter, [&] { replyWon = answer.resolve(1); });
        }
        // Stops one nanosecond before the time-out, where only the 9s reply can have arrived.
        loop.advance(10s - 1ns);
        if (!c.replyAfter || *c.replyAfter >= 10s) {
            EXPECT_TRUE(got.empty());
        }
        loop.advance(1min);
        EXPECT_EQ(got, std::vector<int>{c.expected});
        if (c.replyAfter) {
            EXPECT_EQ(replyWon, c.expected == 1);
        }
        EXPECT_EQ(loop.pendingCount(), 0u) << "the losing time-out is cancelled";
    }
}

TEST(OneShotTest, AnAnswerGivenBeforeTheAwaitIsTakenWithoutWaiting) {
    ManualLoop loop;
    OneShot<int> answer;
    EXPECT_FALSE(answer.isResolved());
    EXPECT_TRUE(answer.resolve(4));
    EXPECT_FALSE(answer.resolve(5));
    EXPECT_TRUE(answer.isResolved());
    answer.expireAfter(loop, 1s, -1);  // too late: never armed
    EXPECT_EQ(loop.pendingCount(), 0u);
    std::vector<int> got;
    spawn(loop, await(answer, got));
    loop.runUntilIdle();
    EXPECT_EQ(got, std::vector<int>{4});
}

TEST(OneShotTest, ResolvedFromManyThreadsAtOnceResumesExactlyOnce) {
    for (int round = 0; round < 20; ++round) {
        ManualLoop loop;
        OneShot<int> answer;
        std::vector<int> got;
        spawn(loop, await(answer, got));
        // Lets the coroutine reach its co_await, so the threads race to wake a waiter that is
        // already suspended.
        loop.runUntilIdle();

        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::atomic<int> wins{0};
        std::atomic<int> winner{-1};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                // Spins until all eight threads have arrived, so that their resolve calls overlap
                // as closely as possible.
                while (ready.load() < kThreads) {
                }
                if (answer.resolve(i)) {
                    wins.fetch_add(1);
                    winner.store(i);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // The threads are joined by now, so winner is final. got has a single entry, which shows
        // that the waiter was resumed once and with the winning value.
        loop.runUntilIdle();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(got, std::vector<int>{winner.load()});
    }
}

TEST(OneShotTest, AThreadCanBlockForTheAnswer) {
    OneShot<std::unique_ptr<int>> answer;
    // A zero wait is a plain check that returns an empty optional and leaves the answer open for
    // the replier.
    EXPECT_FALSE(answer.waitFor(0ms).has_value()) << "no answer yet";
    std::thread replier([answer] { answer.resolve(std::make_unique<int>(9)); });
    // The hour is only an upper bound; the wait ends as soon as the replier answers. The move-only
    // value is moved out to the caller.
    std::optional<std::unique_ptr<int>> got = answer.waitFor(1h);
    replier.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 9);

    // A wait too long to add to the clock waits for the answer instead of giving up at once.
    OneShot<int> later;
    std::thread late([later] { later.resolve(4); });
    // Adding the largest duration to the current time would overflow into a deadline in the past.
    EXPECT_EQ(later.waitFor(std::chrono::steady_clock::duration::max()), std::optional<int>(4));
    late.join();
}

TEST(OneShotTest, AWaiterDestroyedBeforeTheAnswerIsForgotten) {
    ManualLoop loop;
    OneShot<int> answer;
    answer.expireAfter(loop, 10s, -1);
    std::vector<int> got;
    TaskHandle task = spawn(loop, await(answer, got));
    loop.runUntilIdle();
    task.cancel();
    // The cancelled waiter does not use up the answer, and resolving still beats the 10s time-out,
    // so the next waiter gets 3 and not -1.
    EXPECT_TRUE(answer.resolve(3));
    loop.advance(1min);
    EXPECT_TRUE(got.empty());
    // The answer is still there for whoever asks next.
    spawn(loop, await(answer, got));
    loop.runUntilIdle();
    EXPECT_EQ(got, std::vector<int>{3});
}

}  // namespace
}  // namespace orvell

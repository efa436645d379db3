/*
 * Checks a loop whose time a test moves by hand. runUntilIdle runs the callbacks due at the
 * current time, while advance steps through later due times and runs callbacks with the clock set
 * to the moment they were due. Callbacks append to local containers, so the order of the entries
 * shows the order of execution. A TimerHandle cancels on request, and a ScopedTimer also cancels
 * when it is destroyed or given a new timer. Posting works from another thread too, but the
 * callbacks run where the loop is run.
 */
#include "platform/runtime/ManualLoop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvell {
namespace {

using namespace std::chrono_literals;

TEST(ManualLoopTest, PostsAndTimersRunByDueTimeThenSchedulingOrder) {
    ManualLoop loop;
    std::vector<std::string> order;
    // The name is captured by value because the callback runs long after this call has returned;
    // order is captured by reference and has to outlive the callbacks.
    auto note = [&](std::string name) { return [&order, name] { order.push_back(name); }; };

    loop.after(2s, note("timer 2s (first)"));
    loop.post(note("post a"));
    loop.after(1s, note("timer 1s"));
    loop.after(0s, note("timer 0s"));
    // A negative delay counts as due now and does not jump the queue: this one runs after the 0s
    // timer and before post b, exactly in scheduling order.
    loop.after(-5s, note("timer -5s"));
    loop.post(note("post b"));
    loop.after(2s, note("timer 2s (second)"));
    loop.after(1s, [&] {
        order.push_back("timer 1s (second)");
        loop.post(note("post from 1s timer"));
        loop.after(1s, note("timer 1s+1s"));
        loop.after(500ms, note("timer 1s+500ms"));
    });

    // The four are the two posts and the timers of 0s and -5s. The 1s and 2s timers stay pending
    // because this call does not move the clock.
    EXPECT_EQ(loop.runUntilIdle(), 4u);
    EXPECT_EQ(order, (std::vector<std::string>{"post a", "timer 0s", "timer -5s", "post b"}))
        << "runUntilIdle runs only what is due now";
    order.clear();

    // One advance also runs work that is scheduled while it is under way. The second 1s timer runs
    // at 1s, so its post is due at 1s, its 500ms timer at 1.5s and its 1s timer at 2s. That last
    // one was scheduled after both 2s timers, so it comes after them.
    loop.advance(2s);
    EXPECT_EQ(order, (std::vector<std::string>{
                         "timer 1s", "timer 1s (second)", "post from 1s timer", "timer 1s+500ms",
                         "timer 2s (first)", "timer 2s (second)", "timer 1s+1s"}));
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(ManualLoopTest, TimersSeeTheClockAtTheirOwnDueTime) {
    ManualLoop loop;
    const auto start = loop.now();
    const auto wallStart = loop.wallNow();
    std::vector<MainLoop::Duration> seen;
    std::vector<MainLoop::WallTime> seenWall;
    // The delays are out of order on purpose, so the sorted result below can come only from the
    // due times and not from the order of scheduling.
    for (auto delay : {3s, 1s, 2s}) {
        loop.after(delay, [&] {
            seen.push_back(loop.now() - start);
            seenWall.push_back(loop.wallNow());
        });
    }
    loop.advance(10s);
    EXPECT_EQ(seen, (std::vector<MainLoop::Duration>{1s, 2s, 3s}));
    EXPECT_EQ(seenWall,
              (std::vector<MainLoop::WallTime>{wallStart + 1s, wallStart + 2s, wallStart + 3s}));
    // The clock ends at the full 10s, although the last timer was due at 3s.
    EXPECT_EQ(loop.now() - start, 10s);
    EXPECT_EQ(wallStart, MainLoop::WallTime(ManualLoop::defaultWallStart));
}

TEST(ManualLoopTest, WallClockCanJumpWithoutMovingTimers) {
    ManualLoop loop;
    bool fired = false;
    loop.after(1min, [&] { fired = true; });
    const auto later = loop.wallNow() + 8h;
    // Timers follow the steady clock. Moving wall time 8h ahead therefore leaves the one-minute
    // timer a whole minute to wait, and later advances add to the new wall time.
    loop.setWallNow(later);
    EXPECT_EQ(loop.wallNow(), later);
    loop.runUntilIdle();
    EXPECT_FALSE(fired);
    loop.advance(1min);
    EXPECT_TRUE(fired);
    EXPECT_EQ(loop.wallNow(), later + 1min);
}

TEST(ManualLoopTest, CancelledTimersNeverRunAndReleaseTheirCaptureAtOnce) {
    ManualLoop loop;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    int runs = 0;
    // Moving the pointer into the callback leaves the callback as its sole owner, so watch expires
    // at the moment the loop destroys the callback.
    TimerHandle handle = loop.after(1s, [captured = std::move(captured), &runs] { ++runs; });
    EXPECT_TRUE(handle.isPending());
    EXPECT_EQ(loop.pendingCount(), 1u);

    handle.cancel();
    EXPECT_TRUE(watch.expired()) << "a cancelled callback is released, not kept until its time";
    EXPECT_FALSE(handle.isPending());
    EXPECT_EQ(loop.pendingCount(), 0u);
    loop.advance(5s);
    EXPECT_EQ(runs, 0);
    handle.cancel();  // again: nothing
}

TEST(ManualLoopTest, TimerCancelledByAnEarlierCallbackAtTheSameTimeDoesNotRun) {
    ManualLoop loop;
    TimerHandle second;
    int secondRuns = 0;
    // The callback refers to second while that handle is still empty. This works because the
    // handle is filled on the next line, before the loop runs. The canceller has to be scheduled
    // first, since timers due at the same time run in scheduling order.
    loop.after(1s, [&] { second.cancel(); });
    second = loop.after(1s, [&] { ++secondRuns; });
    loop.advance(1s);
    EXPECT_EQ(secondRuns, 0);
}

TEST(ManualLoopTest, ScopedTimerCancelsWhenDestroyedOrReplaced) {
    ManualLoop loop;
    std::vector<int> fired;
    {
        ScopedTimer timer = loop.after(1s, [&] { fired.push_back(1); });
        EXPECT_TRUE(timer.isPending());
    }
    ScopedTimer timer = loop.after(1s, [&] { fired.push_back(2); });
    // Assigning a new timer cancels the one held before, so 2 is not recorded. The move below
    // hands the 2s timer over without cancelling it and leaves the source with nothing pending.
    timer = loop.after(2s, [&] { fired.push_back(3); });
    ScopedTimer moved = std::move(timer);
    EXPECT_FALSE(timer.isPending());
    EXPECT_TRUE(moved.isPending());
    loop.advance(3s);
    EXPECT_EQ(fired, std::vector<int>{3});
    EXPECT_FALSE(moved.isPending());
}

TEST(ManualLoopTest, PostsFromOtherThreadsRunOnTheLoopThread) {
    ManualLoop loop;
    EXPECT_TRUE(loop.isCurrent());
    std::vector<int> ran;
    std::vector<bool> onLoop;
    std::thread other([&] {
        EXPECT_FALSE(loop.isCurrent());
        for (int i = 0; i < 100; ++i) {
            loop.post([&, i] {
                ran.push_back(i);
                onLoop.push_back(loop.isCurrent());
            });
        }
        loop.after(1s, [&] { ran.push_back(1000); });
    });
    // The join comes before the loop runs, so the vectors are touched by the test thread alone and
    // need no lock.
    other.join();
    loop.advance(1s);
    ASSERT_EQ(ran.size(), 101u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(ran.back(), 1000);
    // There are 100 entries here against 101 in ran, because the timer callback records its number
    // but not its thread.
    EXPECT_EQ(onLoop, std::vector<bool>(100, true));
}

TEST(ManualLoopTest, RunningDoesNotNest) {
    ManualLoop loop;
    bool refused = false;
    loop.post([&] {
        // The exception is caught inside the callback, so the outer runUntilIdle returns normally
        // and the flag shows the refusal.
        try {
            loop.runUntilIdle();
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    loop.runUntilIdle();
    EXPECT_TRUE(refused);
    // A failed callback leaves the loop usable.
    loop.post([] { throw std::runtime_error("boom"); });
    EXPECT_THROW(loop.runUntilIdle(), std::runtime_error);
    int after = 0;
    loop.post([&] { ++after; });
    loop.runUntilIdle();
    EXPECT_EQ(after, 1);
}

TEST(ManualLoopTest, DestroyingTheLoopDropsPendingWorkAndItsCaptures) {
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    TimerHandle handle;
    {
        ManualLoop loop;
        loop.post([captured] {});
        handle = loop.after(1h, [captured] {});
        // Both callbacks hold a copy of the pointer. Dropping the test's own copy means that watch
        // can expire only once both callbacks are destroyed.
        captured.reset();
        // The post is due at once, so it decides the next due time and not the timer an hour away.
        EXPECT_EQ(loop.nextDue(), loop.now());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(handle.isPending());
    handle.cancel();  // the loop is gone; the handle is still safe
}

}  // namespace
}  // namespace orvell

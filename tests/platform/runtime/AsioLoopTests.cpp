#include "platform/runtime/AsioLoop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/OneShot.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;

// These tests check what runs and on which thread, never how long anything took.

TEST(AsioLoopTest, PostsFromAnyThreadRunOnTheThreadThatRunsTheLoop) {
    AsioLoop loop;
    std::vector<int> ran;
    bool allOnLoop = true;
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) {
            loop.post([&, i] {
                ran.push_back(i);
                allOnLoop = allOnLoop && loop.isCurrent();
            });
        }
        loop.post([&] { loop.stop(); });
    });
    loop.run();
    producer.join();
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    }
    EXPECT_TRUE(allOnLoop);
}

// A test's fixture may stop the loop before its thread got as far as `run`: that run must
// return at once rather than wait for a stop that already came, and the next run still works.
TEST(AsioLoopTest, AStopBeforeRunMakesThatRunReturnAndTheNextOneStillRuns) {
    AsioLoop loop;
    bool ran = false;
    loop.post([&] { ran = true; });
    loop.stop();
    std::thread runner([&] { loop.run(); });
    runner.join();
    loop.post([&] { loop.stop(); });
    loop.run();
    EXPECT_TRUE(ran);
}

// Each timer is made after the one due before it and waits longer, so its due time is later
// however long the thread is descheduled between the calls. The last one stops the loop.
TEST(AsioLoopTest, TimersFireInDueOrderAndCancelledOnesNever) {
    AsioLoop loop;
    std::vector<std::string> fired;
    TimerHandle cancelled = loop.after(0ms, [&] { fired.push_back("cancelled"); });
    loop.after(0ms, [&] { fired.push_back("sooner"); });
    TimerHandle cancelledLater = loop.after(5ms, [&] { fired.push_back("cancelled later"); });
    loop.after(10ms, [&] { fired.push_back("later"); });
    loop.after(20ms, [&] {
        fired.push_back("last");
        loop.stop();
    });
    loop.after(1h, [&] { fired.push_back("never"); });
    cancelled.cancel();
    cancelledLater.cancel();
    loop.run();
    EXPECT_EQ(fired, (std::vector<std::string>{"sooner", "later", "last"}));
}

Task<void> sleepThenWait(AsioLoop& loop, OneShot<int> answer, std::vector<std::string>& log) {
    co_await sleepFor(1ms);
    log.push_back(loop.isCurrent() ? "slept on loop" : "slept elsewhere");
    const int value = co_await answer;
    log.push_back("answer " + std::to_string(value) + (loop.isCurrent() ? " on loop" : ""));
    loop.stop();
}

TEST(AsioLoopTest, TasksSleepAndReceiveAnswersFromOtherThreads) {
    AsioLoop loop;
    OneShot<int> answer;
    std::vector<std::string> log;
    spawn(loop, sleepThenWait(loop, answer, log));
    std::thread replier([answer] { answer.resolve(12); });
    loop.run();
    replier.join();
    EXPECT_EQ(log, (std::vector<std::string>{"slept on loop", "answer 12 on loop"}));
    EXPECT_EQ(loop.liveTaskCount(), 0u);
}

// Sleeps far longer than any test runs, so it is still asleep however slow the machine is.
Task<void> sleepAnHourThenLog(std::vector<std::string>& log) {
    co_await sleepFor(1h);
    log.push_back("woke");
}

TEST(AsioLoopTest, DestroyingTheLoopDropsTimersAndTasks) {
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    std::vector<std::string> log;
    {
        AsioLoop loop;
        loop.after(1h, [captured] {});
        loop.post([captured] {});
        captured.reset();
        spawn(loop, sleepAnHourThenLog(log));
        loop.poll();  // starts the task, which then sleeps
        EXPECT_EQ(loop.liveTaskCount(), 1u);
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace orvell

/*
 * Checks coroutine tasks that run on a loop. spawn queues a task for the loop's next turn, and
 * co_await suspends it on a child task, a sleep or a OneShot until the loop resumes it. Cancelling
 * through a TaskHandle or a TaskScope, or destroying the loop, destroys the suspended frames
 * without resuming them. The tests see this through Guard objects in the frames, flags set after
 * an await, and the loop's counts of live tasks and pending callbacks.
 */
#include "platform/runtime/Task.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/ManualLoop.hpp"
#include "platform/runtime/OneShot.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;

// Counts its own destruction, so tests see when a cancelled frame is torn down.
struct Guard {
    explicit Guard(int& destroyed) : destroyed(destroyed) {}
    ~Guard() { ++destroyed; }
    int& destroyed;
};

Task<int> twice(int value) {
    co_return value * 2;
}

Task<int> failing() {
    throw std::runtime_error("child failed");
    // Not reached, but its co_return is what makes this function a coroutine. Without it the
    // exception would leave the call itself instead of reaching the task that awaits the result.
    co_return 0;
}

TEST(TaskTest, SpawnedTaskStartsAtTheLoopsNextTurn) {
    ManualLoop loop;
    std::vector<std::string> log;
    auto body = [&]() -> Task<void> {
        log.push_back("start");
        const int doubled = co_await twice(21);
        log.push_back("got " + std::to_string(doubled));
    };
    // body must stay a named local while the task lives, because a coroutine lambda reads its
    // captures through the closure object, not from its own frame.
    TaskHandle handle = spawn(loop, body());
    log.push_back("spawned");
    EXPECT_FALSE(handle.isDone());
    loop.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"spawned", "start", "got 42"}));
    EXPECT_TRUE(handle.isDone());
    EXPECT_EQ(loop.liveTaskCount(), 0u);
}

TEST(TaskTest, ExceptionsReachTheAwaitingTaskOrLeaveThroughTheLoop) {
    ManualLoop loop;
    std::string caught;
    auto catching = [&]() -> Task<void> {
        try {
            // The child's exception is rethrown at this co_await, so an ordinary catch block
            // handles it.
            co_await failing();
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
    };
    spawn(loop, catching());
    loop.runUntilIdle();
    EXPECT_EQ(caught, "child failed");

    auto throwing = []() -> Task<void> {
        co_await sleepFor(1s);
        throw std::runtime_error("root failed");
    };
    // No task awaits this one, so its exception leaves through the loop call that resumed it. The
    // first run only gets the task to its sleep; the later advance throws.
    spawn(loop, throwing());
    loop.runUntilIdle();
    EXPECT_THROW(loop.advance(1s), std::runtime_error);
    EXPECT_EQ(loop.liveTaskCount(), 0u);
}

TEST(TaskTest, SleepResumesAtExactlyItsDueTime) {
    ManualLoop loop;
    const auto start = loop.now();
    std::vector<MainLoop::Duration> wokeAt;
    auto body = [&]() -> Task<void> {
        // The loop is named here and left out of the two calls below, which then sleep by the
        // clock of the task's own loop.
        co_await sleepFor(loop, 30s);
        wokeAt.push_back(loop.now() - start);
        co_await sleepFor(0s);  // still a turn of the loop
        wokeAt.push_back(loop.now() - start);
        co_await sleepFor(45s);
        wokeAt.push_back(loop.now() - start);
    };
    spawn(loop, body());
    loop.advance(30s - 1ns);
    EXPECT_TRUE(wokeAt.empty());
    loop.advance(1ns);
    // Both entries appear in the same 1ns step, because the zero sleep takes a turn of the loop
    // but no time. The last sleep starts at 30s and ends at 30s + 45s = 75s.
    EXPECT_EQ(wokeAt, (std::vector<MainLoop::Duration>{30s, 30s}));
    loop.advance(45s);
    EXPECT_EQ(wokeAt, (std::vector<MainLoop::Duration>{30s, 30s, 75s}));
}

TEST(TaskTest, ACancelledSleepNeverResumesItsTask) {
    struct Case {
        const char* name;
        bool fromOtherThread;
        bool beforeStart;
    };
    const Case cases[] = {
        {"on the loop, while asleep", false, false},
        {"from another thread, while asleep", true, false},
        {"on the loop, before the task started", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLoop loop;
        int guardsDestroyed = 0;
        bool started = false;
        bool resumed = false;
        auto body = [&]() -> Task<void> {
            started = true;
            // Built only once the body starts. A task cancelled before its first turn never enters
            // the body, so that case expects no guard destroyed.
            Guard guard(guardsDestroyed);
            co_await sleepFor(10s);
            resumed = true;
        };
        TaskHandle handle = spawn(loop, body());
        if (!c.beforeStart) {
            loop.runUntilIdle();
            EXPECT_TRUE(started);
        }
        if (c.fromOtherThread) {
            std::thread([&] { handle.cancel(); }).join();
            // After a cancel from another thread the test gives the loop a turn before it checks
            // the frame, whereas a cancel on the loop's own thread is checked straight away.
            loop.runUntilIdle();
        } else {
            handle.cancel();
        }
        EXPECT_TRUE(handle.isDone());
        EXPECT_EQ(guardsDestroyed, c.beforeStart ? 0 : 1) << "the frame is destroyed at once";
        loop.runUntilIdle();
        EXPECT_EQ(loop.pendingCount(), 0u) << "the sleep's timer is cancelled";
        loop.advance(1min);
        EXPECT_FALSE(resumed);
        EXPECT_EQ(started, !c.beforeStart);
        EXPECT_EQ(loop.liveTaskCount(), 0u);
    }
}

TEST(TaskTest, CancellingADeeplySuspendedTaskDestroysEveryFrame) {
    ManualLoop loop;
    int guardsDestroyed = 0;
    bool resumed = false;
    // A std::function lets the lambda call itself by name. It has to outlive the frames, which
    // refer to it and to the captured locals.
    std::function<Task<void>(int)> nest = [&](int depth) -> Task<void> {
        Guard guard(guardsDestroyed);
        if (depth == 0) {
            co_await sleepFor(1s);
        } else {
            co_await nest(depth - 1);
        }
        resumed = true;
    };
    // nest(3) awaits depths 2, 1 and 0 in turn. That leaves four suspended frames with one guard
    // in each, so cancelling the outermost task must destroy four guards.
    TaskHandle handle = spawn(loop, nest(3));
    loop.runUntilIdle();
    handle.cancel();
    EXPECT_EQ(guardsDestroyed, 4);
    loop.advance(1s);
    EXPECT_FALSE(resumed);
}

TEST(TaskTest, ATaskThatCancelsItselfStopsAtItsNextAwait) {
    ManualLoop loop;
    std::vector<std::string> log;
    auto handle = std::make_shared<TaskHandle>();
    auto body = [&]() -> Task<void> {
        log.push_back("before cancel");
        // The frame is still running here and cannot be destroyed yet. The cancel takes effect at
        // the next co_await, so the line after it still logs.
        handle->cancel();
        log.push_back("after cancel");
        co_await twice(1);  // does not even start the child
        log.push_back("after await");
    };
    *handle = spawn(loop, body());
    loop.runUntilIdle();
    loop.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"before cancel", "after cancel"}));
    EXPECT_TRUE(handle->isDone());
    EXPECT_EQ(loop.liveTaskCount(), 0u);
}

TEST(TaskTest, ResumptionGoesThroughTheLoopNeverInline) {
    ManualLoop loop;
    std::vector<std::string> log;
    OneShot<int> answer;
    auto waiter = [&]() -> Task<void> {
        const int value = co_await answer;
        log.push_back("waiter got " + std::to_string(value));
    };
    auto resolver = [&]() -> Task<void> {
        // Resolving only queues the waiter on the loop. The resolver therefore runs on to its end,
        // and no other task's code runs in the middle of its statement.
        answer.resolve(7);
        log.push_back("resolver goes on");
        co_return;
    };
    spawn(loop, waiter());
    loop.runUntilIdle();
    spawn(loop, resolver());
    loop.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"resolver goes on", "waiter got 7"}));
}

TEST(TaskTest, SleepTimedOnAnotherLoopResumesOnTheTasksOwnLoop) {
    ManualLoop loop;
    ManualLoop clock;
    bool resumed = false;
    auto body = [&]() -> Task<void> {
        // The timer belongs to clock, while the task belongs to loop. When the timer comes due,
        // the task is queued on loop and waits there until loop itself is run.
        co_await sleepFor(clock, 5s);
        resumed = loop.isCurrent();
    };
    spawn(loop, body());
    loop.runUntilIdle();
    loop.advance(10s);
    EXPECT_FALSE(resumed) << "timed by the other loop's clock";
    clock.advance(5s);
    EXPECT_FALSE(resumed) << "queued on the task's loop";
    loop.runUntilIdle();
    EXPECT_TRUE(resumed);
}

TEST(TaskTest, DestroyingTheLoopDestroysItsSuspendedTasks) {
    int guardsDestroyed = 0;
    bool resumed = false;
    // Declared before the loop's block, so it outlives the loop and can be resolved after its
    // waiter has been destroyed.
    OneShot<int> never;
    auto sleeping = [&]() -> Task<void> {
        Guard guard(guardsDestroyed);
        co_await sleepFor(1h);
        resumed = true;
    };
    auto waiting = [&]() -> Task<void> {
        Guard guard(guardsDestroyed);
        co_await never;
        resumed = true;
    };
    auto neverStarted = [&]() -> Task<void> {
        Guard guard(guardsDestroyed);
        resumed = true;
        co_return;
    };
    {
        ManualLoop loop;
        spawn(loop, sleeping());
        spawn(loop, waiting());
        loop.runUntilIdle();
        spawn(loop, neverStarted());
        loop.post([&] { spawn(loop, twice(3)); });  // queued, never run
        // Counts the two suspended tasks. The one spawned after the last run has not started, and
        // the spawn inside the post has not happened.
        EXPECT_EQ(loop.liveTaskCount(), 2u);
    }
    // Two guards and not three: the task that never started did not get as far as building its
    // own.
    EXPECT_EQ(guardsDestroyed, 2);
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(never.resolve(1)) << "resolving after the waiter is gone touches nothing";
}

// An owner whose timer, tasks and pending answer all refer to it.
class Owner {
public:
    // The timer callback and both tasks keep a raw pointer to this object, so none of them may run
    // once it is destroyed. The ScopedTimer and the TaskScope ensure that by cancelling in their
    // destructors.
    Owner(MainLoop& loop, OneShot<int> answer, int& hits) : hits_(hits), tasks_(loop) {
        timer_ = loop.after(10s, [this] { ++hits_; });
        tasks_.spawn(sleeper());
        tasks_.spawn(waiter(std::move(answer)));
    }

private:
    Task<void> sleeper() {
        co_await sleepFor(5s);
        ++hits_;
    }
    Task<void> waiter(OneShot<int> answer) { hits_ += co_await answer; }

    // Refers to the test's counter and not to a copy, so the test can still read it when the owner
    // is gone.
    int& hits_;
    ScopedTimer timer_;
    TaskScope tasks_;  // last: destroyed first
};

TEST(TaskTest, AnOwnerDestroyedWithATaskATimerAndAnAnswerPendingIsNeverTouched) {
    ManualLoop loop;
    OneShot<int> answer;
    int hits = 0;
    auto owner = std::make_unique<Owner>(loop, answer, hits);
    loop.runUntilIdle();
    EXPECT_EQ(loop.liveTaskCount(), 2u);

    owner.reset();
    // Both counts are checked before the loop runs again, so the destructor alone must have
    // removed the tasks and the timers.
    EXPECT_EQ(loop.liveTaskCount(), 0u);
    EXPECT_EQ(loop.pendingCount(), 0u);
    EXPECT_TRUE(answer.resolve(5));
    loop.advance(1min);
    EXPECT_EQ(hits, 0);
}

TEST(TaskTest, TaskScopeCountsAndCancelsItsTasks) {
    ManualLoop loop;
    int finished = 0;
    TaskScope scope(loop);
    // The delay is passed by value, so it is copied into the frame and does not depend on the
    // range-for variable.
    auto body = [&](MainLoop::Duration delay) -> Task<void> {
        co_await sleepFor(delay);
        ++finished;
    };
    for (auto delay : {1s, 2s, 3s}) {
        scope.spawn(body(delay));
    }
    // The scope counts its tasks from spawn on, before the loop has given them their first turn.
    // After 1s one has finished, which leaves two.
    EXPECT_EQ(scope.activeCount(), 3u);
    loop.advance(1s);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(scope.activeCount(), 2u);
    scope.cancelAll();
    loop.advance(1min);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(scope.activeCount(), 0u);
    EXPECT_EQ(loop.liveTaskCount(), 0u);
}

TEST(TaskTest, ATaskWhoseOwnerIsDestroyedFromInsideItStopsAtItsNextAwait) {
    ManualLoop loop;
    std::vector<std::string> log;
    auto scope = std::make_unique<TaskScope>(loop);
    auto body = [&]() -> Task<void> {
        log.push_back("running");
        // The scope cancels the task that is running this very line. Its frame survives until the
        // co_await below, where it ends without sleeping. body is a local of the test and not part
        // of the scope, so its captures stay valid.
        scope.reset();  // the owner goes away while its task runs
        log.push_back("still running");
        co_await sleepFor(1s);
        log.push_back("resumed");
    };
    scope->spawn(body());
    loop.advance(5s);
    EXPECT_EQ(log, (std::vector<std::string>{"running", "still running"}));
    EXPECT_EQ(loop.liveTaskCount(), 0u);
}

}  // namespace
}  // namespace orvell

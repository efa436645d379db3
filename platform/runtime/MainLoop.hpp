#pragma once

// MainLoop: the thread that owns a program's state. Work reaches it by `post` from any thread;
// `after` schedules work for later and answers a handle that cancels it; `now` and `wallNow` are
// the loop's clocks (virtual ones on ManualLoop). Tasks (Task.hpp) run on a loop and are
// destroyed with it.
//
// A loop outlives everything that posts to it, schedules on it or runs a task on it.
// Cancelling a timer on the loop's own thread guarantees its callback never runs; from another
// thread it guarantees only that the callback does not start afterwards. Either way the callback
// (with whatever it captured) is released at once.
//
// A loop implementation provides post, isCurrent, now, wallNow and scheduleTimer, and calls
// destroyTasks() first thing in its destructor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/runtime/Executor.hpp"
#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

namespace runtime_detail {

class TaskState;

// One scheduled callback, shared by the loop that will fire it and the handles that may cancel
// it. Whichever of firing and cancelling comes first takes the callback; the other finds none.
class TimerState {
public:
    explicit TimerState(UniqueFunction<void()> callback) : callback_(std::move(callback)) {}

    // Runs the callback unless it was cancelled or has already run.
    void fire();
    // Drops the callback; true when it had not run yet.
    bool cancel();
    bool isPending() const;

private:
    mutable std::mutex mutex_;
    UniqueFunction<void()> callback_;
};

}  // namespace runtime_detail

// A way to cancel one scheduled callback. Copies share the timer; destroying a handle does not
// cancel (see ScopedTimer for that).
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::weak_ptr<runtime_detail::TimerState> state)
        : state_(std::move(state)) {}

    void cancel() const;
    // True until the callback has started or been cancelled.
    bool isPending() const;

private:
    std::weak_ptr<runtime_detail::TimerState> state_;
};

// A timer owned by an object: cancelled when the owner is destroyed or a new timer replaces it,
// so its callback can never reach a destroyed owner.
class ScopedTimer {
public:
    ScopedTimer() = default;
    ScopedTimer(TimerHandle handle) : handle_(std::move(handle)) {}
    ~ScopedTimer() { handle_.cancel(); }

    ScopedTimer(ScopedTimer&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    ScopedTimer& operator=(ScopedTimer&& other) noexcept;
    ScopedTimer& operator=(TimerHandle handle);
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

    void cancel();
    bool isPending() const { return handle_.isPending(); }

private:
    TimerHandle handle_;
};

class MainLoop : public Executor {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;
    using TimePoint = Clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    MainLoop() = default;
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;
    ~MainLoop() override;

    // Runs `callback` on the loop once `delay` has passed (a negative delay counts as none).
    // Safe from any thread.
    TimerHandle after(Duration delay, UniqueFunction<void()> callback);

    // The monotonic clock that timers follow.
    virtual TimePoint now() const = 0;
    // The calendar clock (milliseconds since 1970 in records come from here).
    virtual WallTime wallNow() const = 0;

    // Tasks started on this loop that have neither finished nor been cancelled.
    std::size_t liveTaskCount() const { return tasks_.size(); }

protected:
    // Queues the timer to fire at `due`, after every timer already due at or before that time.
    virtual void scheduleTimer(TimePoint due,
                               std::shared_ptr<runtime_detail::TimerState> timer) = 0;

    // Destroys every task still suspended on this loop. A derived loop calls it first in its
    // destructor, while post and after still work.
    void destroyTasks();

private:
    friend class runtime_detail::TaskState;
    void registerTask(std::shared_ptr<runtime_detail::TaskState> task);
    void unregisterTask(runtime_detail::TaskState* task);

    std::unordered_map<runtime_detail::TaskState*, std::shared_ptr<runtime_detail::TaskState>>
        tasks_;
};

}  // namespace orvell

/*
 * Holds what loops share however they wait: one-shot timers, their handles and the registry of
 * live tasks. A scheduled callback lives in a shared TimerState that goes to the derived loop's
 * scheduleTimer, while the caller's handle refers to it only weakly. Once the loop lets go of the
 * timer, cancelling through a handle does nothing.
 */
#include "platform/runtime/MainLoop.hpp"

#include <utility>

#include "platform/runtime/Task.hpp"

namespace orvell {

namespace runtime_detail {

void TimerState::fire() {
    UniqueFunction<void()> callback;
    {
        std::lock_guard lock(mutex_);
        callback = std::move(callback_);
    }
    // Called with the mutex free, so the callback may cancel or query its own timer without
    // deadlock.
    if (callback) {
        callback();
    }
}

bool TimerState::cancel() {
    UniqueFunction<void()> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = std::move(callback_);
    }
    // Released outside the lock: whatever the callback captured may do work when destroyed.
    return static_cast<bool>(dropped);
}

bool TimerState::isPending() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(callback_);
}

}  // namespace runtime_detail

void TimerHandle::cancel() const {
    if (auto state = state_.lock()) {
        state->cancel();
    }
}

bool TimerHandle::isPending() const {
    auto state = state_.lock();
    return state && state->isPending();
}

ScopedTimer& ScopedTimer::operator=(ScopedTimer&& other) noexcept {
    if (this != &other) {
        handle_.cancel();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

ScopedTimer& ScopedTimer::operator=(TimerHandle handle) {
    handle_.cancel();
    handle_ = std::move(handle);
    return *this;
}

void ScopedTimer::cancel() {
    // Empties handle_ first, so code run by the callback's destruction finds no timer here.
    std::exchange(handle_, {}).cancel();
}

MainLoop::~MainLoop() {
    // Derived loops destroy their tasks first; this only catches a loop that did not.
    destroyTasks();
}

TimerHandle MainLoop::after(Duration delay, UniqueFunction<void()> callback) {
    if (delay < Duration::zero()) {
        delay = Duration::zero();
    }
    auto timer = std::make_shared<runtime_detail::TimerState>(std::move(callback));
    // Made before the move below, which leaves `timer` null.
    TimerHandle handle{timer};
    scheduleTimer(now() + delay, std::move(timer));
    return handle;
}

void MainLoop::destroyTasks() {
    while (!tasks_.empty()) {
        // Taken out of the map before abandon, so tasks added or removed meanwhile can't
        // invalidate an iterator.
        auto node = tasks_.extract(tasks_.begin());
        std::shared_ptr<runtime_detail::TaskState> task = std::move(node.mapped());
        task->abandon();
    }
}

void MainLoop::registerTask(std::shared_ptr<runtime_detail::TaskState> task) {
    runtime_detail::TaskState* key = task.get();
    tasks_.emplace(key, std::move(task));
}

void MainLoop::unregisterTask(runtime_detail::TaskState* task) {
    tasks_.erase(task);
}

}  // namespace orvell

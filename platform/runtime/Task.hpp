#pragma once

// Task<T>: a coroutine that runs on one MainLoop.
//
//   Task<int> fetch();
//   Task<void> relay() { int n = co_await fetch(); co_await sleepFor(loop, 30s); ... }
//   TaskHandle handle = spawn(loop, relay());
//
// A task is lazy: nothing runs until it is spawned (it then starts at the loop's next turn) or
// awaited by another task (it then runs at once, as part of its parent, on the parent's loop).
// Every resumption after a suspension goes through the loop, whichever thread completed the
// awaited operation. An exception leaves a task through the task that awaits it; one that leaves
// a spawned task is thrown out of the loop's run.
//
// Cancelling a spawned task (TaskHandle::cancel, or destroying the TaskScope that spawned it)
// destroys its coroutine frames at the loop's next opportunity: destructors of its locals run,
// timers and waits it holds are cancelled, and it never runs past a suspension again. A task that
// cancels itself runs on to its next co_await and stops there. Tasks still suspended when their
// loop is destroyed are destroyed with it.
//
// A coroutine lambda's captures live in the lambda object, not in the task: pass what a task
// needs as parameters (they are copied into its frame), or keep the lambda alive while it runs.

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/MainLoop.hpp"

namespace orvell {

template <class T = void>
class Task;

namespace runtime_detail {

class TaskState;

// The right to resume one suspended task once. Awaitables take one when they suspend and spend
// it when their operation completes; a token of a suspension that is over, or of a task that was
// cancelled, does nothing.
class ResumeToken {
public:
    ResumeToken() = default;
    explicit operator bool() const { return state_ != nullptr; }

    // Queues the resumption on the task's loop. Safe from any thread.
    void resume() &&;
    // Resumes at once. Only for callbacks that the task's own loop runs at its top level (timers).
    void resumeNow() &&;

private:
    friend class TaskState;
    ResumeToken(std::shared_ptr<TaskState> state, std::coroutine_handle<> handle,
                std::uint64_t suspension)
        : state_(std::move(state)), handle_(handle), suspension_(suspension) {}

    std::shared_ptr<TaskState> state_;
    std::coroutine_handle<> handle_;
    std::uint64_t suspension_ = 0;
};

// What one spawned task shares between its frames, its handles and its pending operations.
// Everything but `cancel` and `cancelRequested` runs on the loop's thread.
class TaskState : public std::enable_shared_from_this<TaskState> {
public:
    TaskState(MainLoop& loop, std::coroutine_handle<> root) : loop_(loop), root_(root) {}
    ~TaskState();
    TaskState(const TaskState&) = delete;
    TaskState& operator=(const TaskState&) = delete;

    MainLoop& loop() const { return loop_; }
    bool cancelRequested() const { return cancelRequested_.load(std::memory_order_acquire); }
    bool isDone() const { return done_.load(std::memory_order_acquire); }

    // A token that resumes `frame` (the innermost suspended frame of this task).
    ResumeToken suspendToken(std::coroutine_handle<> frame);

    void start();
    void step(std::coroutine_handle<> frame, std::uint64_t suspension);
    void cancel();
    // The root frame reached its end (its failure, if any, is thrown from the loop).
    void rootFinished(std::exception_ptr failure) {
        finished_ = true;
        failure_ = std::move(failure);
    }
    // Destroys the frames whatever their state; the loop is going away.
    void abandon();

private:
    void resumeFrame(std::coroutine_handle<> frame);
    void cancelOnLoop();
    void destroyFrames();

    MainLoop& loop_;
    std::coroutine_handle<> root_;
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> done_{false};
    bool started_ = false;
    bool running_ = false;
    bool finished_ = false;
    std::uint64_t suspension_ = 0;
    std::exception_ptr failure_;
};

// The awaiter of any awaitable, found the way co_await finds it.
template <class A>
decltype(auto) awaiterOf(A&& awaitable) {
    if constexpr (requires { std::forward<A>(awaitable).operator co_await(); }) {
        return std::forward<A>(awaitable).operator co_await();
    } else if constexpr (requires { operator co_await(std::forward<A>(awaitable)); }) {
        return operator co_await(std::forward<A>(awaitable));
    } else {
        return std::forward<A>(awaitable);
    }
}

// Wraps every co_await inside a task: once the task is cancelled, it suspends for good instead
// of starting or finishing the awaited operation.
template <class Inner>
struct CancellableAwaiter {
    Inner inner;
    TaskState* state;

    bool await_ready() { return !state->cancelRequested() && inner.await_ready(); }

    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> frame) {
        if (state->cancelRequested()) {
            return std::noop_coroutine();
        }
        using Result = decltype(inner.await_suspend(frame));
        if constexpr (std::is_void_v<Result>) {
            inner.await_suspend(frame);
            return std::noop_coroutine();
        } else if constexpr (std::is_same_v<Result, bool>) {
            if (inner.await_suspend(frame)) {
                return std::noop_coroutine();
            }
            return frame;
        } else {
            return inner.await_suspend(frame);
        }
    }

    decltype(auto) await_resume() { return inner.await_resume(); }
};

class TaskPromiseBase {
public:
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> frame) noexcept {
            TaskPromiseBase& promise = frame.promise();
            if (promise.continuation_) {
                return promise.continuation_;
            }
            promise.state_->rootFinished(promise.exception_);
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { exception_ = std::current_exception(); }

    template <class A>
    auto await_transform(A&& awaitable) {
        using Inner = decltype(awaiterOf(std::forward<A>(awaitable)));
        return CancellableAwaiter<Inner>{awaiterOf(std::forward<A>(awaitable)), state_};
    }

    TaskState* taskState() const noexcept { return state_; }

    // Binds this frame to its task and to the frame that resumes when it ends (none for a root).
    void attach(TaskState* state, std::coroutine_handle<> continuation) noexcept {
        state_ = state;
        continuation_ = continuation;
    }

protected:
    void rethrowIfFailed() const {
        if (exception_) {
            std::rethrow_exception(exception_);
        }
    }

private:
    TaskState* state_ = nullptr;
    std::coroutine_handle<> continuation_;
    std::exception_ptr exception_;
};

template <class T>
class TaskPromise final : public TaskPromiseBase {
public:
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& value) {
        value_.emplace(std::forward<U>(value));
    }
    T takeResult() {
        rethrowIfFailed();
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
};

template <>
class TaskPromise<void> final : public TaskPromiseBase {
public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void takeResult() const { rethrowIfFailed(); }
};

// Awaiting a task: it starts at once, bound to the awaiting task, and resumes it when it ends.
template <class T>
struct TaskAwaiter {
    std::coroutine_handle<TaskPromise<T>> child;

    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
        child.promise().attach(parent.promise().taskState(), parent);
        return child;
    }
    T await_resume() { return child.promise().takeResult(); }
};

}  // namespace runtime_detail

// Cancels one spawned task. Does not keep the task alive; copies share the task.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::weak_ptr<runtime_detail::TaskState> state)
        : state_(std::move(state)) {}

    // Safe from any thread; takes effect on the task's loop.
    void cancel() const;
    // True once the task has finished or been cancelled (read on the loop's thread).
    bool isDone() const;

private:
    std::weak_ptr<runtime_detail::TaskState> state_;
};

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = runtime_detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            frame_ = std::exchange(other.frame_, {});
        }
        return *this;
    }
    ~Task() { reset(); }

    // Runs the task as part of the awaiting task and gives its result.
    runtime_detail::TaskAwaiter<T> operator co_await() && noexcept { return {frame_}; }

    // Gives up ownership of the frame (spawn takes it).
    Handle release() noexcept { return std::exchange(frame_, {}); }

private:
    friend class runtime_detail::TaskPromise<T>;
    explicit Task(Handle frame) noexcept : frame_(frame) {}
    void reset() noexcept {
        if (frame_) {
            std::exchange(frame_, {}).destroy();
        }
    }

    Handle frame_;
};

namespace runtime_detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(Task<T>::Handle::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(Task<void>::Handle::from_promise(*this));
}

TaskHandle spawnRoot(MainLoop& loop, std::coroutine_handle<> root, TaskPromiseBase& promise);

}  // namespace runtime_detail

// Starts `task` on `loop` at the loop's next turn; its result, if any, is dropped. Safe from any
// thread.
template <class T>
TaskHandle spawn(MainLoop& loop, Task<T> task) {
    auto frame = task.release();
    return runtime_detail::spawnRoot(loop, frame, frame.promise());
}

// The tasks of one owner: destroying the scope (or cancelAll) cancels every task spawned through
// it, so a task can never run on after its owner is gone. Used on the loop's thread.
class TaskScope {
public:
    explicit TaskScope(MainLoop& loop) : loop_(loop) {}
    ~TaskScope() { cancelAll(); }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    template <class T>
    TaskHandle spawn(Task<T> task) {
        pruneDone();
        TaskHandle handle = orvell::spawn(loop_, std::move(task));
        tasks_.push_back(handle);
        return handle;
    }

    void cancelAll();
    // Tasks spawned here that have neither finished nor been cancelled.
    std::size_t activeCount() const;
    MainLoop& loop() const { return loop_; }

private:
    void pruneDone();

    MainLoop& loop_;
    std::vector<TaskHandle> tasks_;
};

// Awaiting it suspends the task for `delay` of the loop's clock, then resumes it on its own loop.
class SleepAwaiter {
public:
    SleepAwaiter(MainLoop* loop, MainLoop::Duration delay) : loop_(loop), delay_(delay) {}

    bool await_ready() const noexcept { return false; }

    template <class P>
    void await_suspend(std::coroutine_handle<P> frame) {
        runtime_detail::TaskState& task = *frame.promise().taskState();
        MainLoop& clock = loop_ != nullptr ? *loop_ : task.loop();
        const bool sameLoop = &clock == &task.loop();
        timer_ = clock.after(delay_, [token = task.suspendToken(frame), sameLoop]() mutable {
            if (sameLoop) {
                std::move(token).resumeNow();
            } else {
                std::move(token).resume();
            }
        });
    }

    void await_resume() const noexcept {}

private:
    MainLoop* loop_;
    MainLoop::Duration delay_;
    ScopedTimer timer_;  // cancelled when the frame is destroyed
};

// co_await sleepFor(loop, 30s): timed on `loop`'s clock; the task resumes on its own loop.
inline SleepAwaiter sleepFor(MainLoop& loop, MainLoop::Duration delay) {
    return SleepAwaiter(&loop, delay);
}
// co_await sleepFor(30s): timed on the task's own loop.
inline SleepAwaiter sleepFor(MainLoop::Duration delay) {
    return SleepAwaiter(nullptr, delay);
}

}  // namespace orvell

#pragma once

// OneShot<T>: an answer that arrives once. Several parties may try to give it (a reply, an
// error turned into a fallback value, a time-out); the first wins, under a lock, and the others
// are told they lost. One task may await it (resuming on its own loop, whatever thread gave the
// answer), or one thread that may block may wait for it.
//
//   OneShot<std::optional<Data>> answer;
//   answer.expireAfter(loop, 10s, std::nullopt);
//   send(request, [answer](Data d) { answer.resolve(std::move(d)); });   // any thread
//   std::optional<Data> reply = co_await answer;
//
// Copies share one answer. A task destroyed while it awaits is forgotten; an answer given
// afterwards touches nothing of it.

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/Task.hpp"
#include "platform/runtime/WakeWord.hpp"

namespace orvell {

template <class T>
class OneShot {
public:
    OneShot() : state_(std::make_shared<State>()) {}

    // Gives the answer; true when this call was the first. Safe from any thread.
    bool resolve(T value) const { return resolveState(*state_, std::move(value)); }

    // After `timeout` on `loop`'s clock, gives `fallback` unless an answer came first.
    void expireAfter(MainLoop& loop, MainLoop::Duration timeout, T fallback) const {
        std::weak_ptr<State> weak = state_;
        TimerHandle timer = loop.after(timeout, [weak, fallback = std::move(fallback)]() mutable {
            if (auto state = weak.lock()) {
                resolveState(*state, std::move(fallback));
            }
        });
        std::unique_lock lock(state_->mutex);
        if (state_->resolved) {
            lock.unlock();
            timer.cancel();
            return;
        }
        state_->timeouts.push_back(std::move(timer));
    }

    bool isResolved() const {
        std::lock_guard lock(state_->mutex);
        return state_->resolved;
    }

    // Blocks the calling thread until the answer comes or `timeout` passes; takes the answer.
    // Not for a loop's thread.
    std::optional<T> waitFor(std::chrono::steady_clock::duration timeout) const {
        // A timeout too long to add to the clock waits without end rather than overflow.
        const auto now = std::chrono::steady_clock::now();
        const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                                  ? std::chrono::steady_clock::time_point::max()
                                  : now + timeout;
        std::unique_lock lock(state_->mutex);
        while (!state_->resolved) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            const std::uint32_t seen = state_->wake.value();
            lock.unlock();
            state_->wake.wait(seen, deadline);
            lock.lock();
        }
        return takeValue(*state_);
    }

    // co_await answer: the answer, taken once.
    auto operator co_await() const { return Awaiter{state_}; }

private:
    struct State {
        std::mutex mutex;
        WakeWord wake;
        bool resolved = false;
        std::optional<T> value;
        runtime_detail::ResumeToken waiter;
        std::vector<TimerHandle> timeouts;
    };

    static bool resolveState(State& state, T value) {
        runtime_detail::ResumeToken waiter;
        std::vector<TimerHandle> timeouts;
        {
            std::lock_guard lock(state.mutex);
            if (state.resolved) {
                return false;
            }
            state.resolved = true;
            state.value.emplace(std::move(value));
            waiter = std::move(state.waiter);
            timeouts = std::move(state.timeouts);
        }
        state.wake.wake();
        for (const TimerHandle& timer : timeouts) {
            timer.cancel();
        }
        std::move(waiter).resume();
        return true;
    }

    static T takeValue(State& state) {
        if (!state.value) {
            throw std::logic_error("A OneShot's answer is taken once");
        }
        T value = std::move(*state.value);
        state.value.reset();
        return value;
    }

    class Awaiter;

    std::shared_ptr<State> state_;
};

template <class T>
class OneShot<T>::Awaiter {
public:
    std::shared_ptr<State> state;

    Awaiter(std::shared_ptr<State> s) : state(std::move(s)) {}
    Awaiter(Awaiter&& other) noexcept : state(std::move(other.state)) {}
    Awaiter(const Awaiter&) = delete;
    ~Awaiter() {
        if (!state) {
            return;
        }
        runtime_detail::ResumeToken forgotten;
        std::lock_guard lock(state->mutex);
        forgotten = std::move(state->waiter);
    }

    bool await_ready() const {
        std::lock_guard lock(state->mutex);
        return state->resolved;
    }

    template <class P>
    bool await_suspend(std::coroutine_handle<P> frame) {
        runtime_detail::TaskState& task = *frame.promise().taskState();
        std::lock_guard lock(state->mutex);
        if (state->resolved) {
            return false;
        }
        if (state->waiter) {
            throw std::logic_error("A OneShot has one waiter");
        }
        state->waiter = task.suspendToken(frame);
        return true;
    }

    T await_resume() {
        std::lock_guard lock(state->mutex);
        return takeValue(*state);
    }
};

}  // namespace orvell

#pragma once

// WakeWord: a word one thread sleeps on until another changes it, on the system's futex. A
// condition variable costs one more system call per wake-up (its waiter takes the mutex back
// marked contended, and letting it go then wakes nobody), and its waker calls into the system
// even when nothing sleeps; a WakeWord's waker calls the system only when a thread sleeps.
//
//   // waiter, with `mutex` guarding `ready`:
//   std::unique_lock lock(mutex);
//   while (!ready) {
//       const std::uint32_t seen = word.value();   // read under the lock
//       lock.unlock();
//       word.wait(seen);
//       lock.lock();
//   }
//   // waker:
//   { std::lock_guard lock(mutex); ready = true; }
//   word.wake();

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace orvell {

class WakeWord {
public:
    std::uint32_t value() const { return word_.load(std::memory_order_seq_cst); }

    // Sleeps while the word still holds `seen`, until `deadline` when one is given. May return
    // early: callers look at their condition again.
    void wait(std::uint32_t seen,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

    // Changes the word and wakes every thread sleeping on it.
    void wake();

private:
    mutable std::atomic<std::uint32_t> word_{0};
    mutable std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace orvell

#include "platform/runtime/WakeWord.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace orvell {

namespace {

long futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
           const timespec* deadline) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, deadline,
                     nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void WakeWord::wait(std::uint32_t seen,
                    std::optional<std::chrono::steady_clock::time_point> deadline) const {
    timespec until{};
    if (deadline) {
        // The steady clock is the system's monotonic clock, which the futex's deadline counts on.
        const auto since = deadline->time_since_epoch();
        if (since.count() <= 0) {
            return;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        until.tv_sec = static_cast<time_t>(seconds.count());
        until.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    }
    // Counted before the kernel compares the word: a waker that changes the word after this
    // either sees the sleeper and wakes it, or the kernel finds the word changed.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (word_.load(std::memory_order_seq_cst) == seen) {
        futex(word_, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, deadline ? &until : nullptr);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void WakeWord::wake() {
    word_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
        futex(word_, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr);
    }
}

}  // namespace orvell

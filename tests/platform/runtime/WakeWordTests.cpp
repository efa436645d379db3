/*
 * Checks a counter-like word that threads sleep on. A sleeper reads value, checks its own
 * condition, then calls wait with the value it read; wake changes the word, so a wake that falls
 * between the two makes wait return at once.
 */
#include "platform/runtime/WakeWord.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace orvell {
namespace {

TEST(WakeWordTest, ASleeperWakesWhenTheWordChanges) {
    WakeWord word;
    std::mutex mutex;
    bool ready = false;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        std::unique_lock lock(mutex);
        while (!ready) {
            // Read under the lock and before the wait. If ready is set after the unlock, the wake
            // that follows has moved the word past seen, and it is not missed.
            const std::uint32_t seen = word.value();
            lock.unlock();
            word.wait(seen);
            lock.lock();
        }
        woke = true;
    });
    {
        std::lock_guard lock(mutex);
        ready = true;
    }
    word.wake();
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST(WakeWordTest, ReturnsAtOnceWhenTheWordMovedOrTheDeadlinePassed) {
    WakeWord word;
    const std::uint32_t before = word.value();
    word.wake();
    EXPECT_NE(word.value(), before);
    word.wait(before);  // the word moved since: no sleep
    word.wait(word.value(), std::chrono::steady_clock::now() - std::chrono::seconds(1));
    // A default time_point is the clock's epoch, a deadline that has long passed.
    word.wait(word.value(), std::chrono::steady_clock::time_point{});
    // A deadline a moment away ends the wait without a wake.
    word.wait(word.value(), std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace orvell

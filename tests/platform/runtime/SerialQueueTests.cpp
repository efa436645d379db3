/*
 * Checks a queue that runs posted callbacks one at a time, in order, on a thread of its own. The
 * tests use sync with an empty callback as a barrier: once it returns, the work posted earlier is
 * done and its results can be read without a lock. Destroying the queue finishes the queued work
 * first.
 */
#include "platform/runtime/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvell {
namespace {

TEST(SerialQueueTest, RunsWorkInPostingOrderOnItsOneThread) {
    SerialQueue queue("com.quillon.Orvell.Mac.Messages.connector");
    EXPECT_FALSE(queue.isCurrent());
    std::vector<int> ran;
    std::set<std::thread::id> threads;
    bool onQueue = true;
    for (int i = 0; i < 500; ++i) {
        queue.post([&, i] {
            ran.push_back(i);
            threads.insert(std::this_thread::get_id());
            onQueue = onQueue && queue.isCurrent();
        });
    }
    // ran, threads and onQueue are plain variables written on the queue's thread, so the test must
    // not read them before this returns.
    queue.sync([] {});
    ASSERT_EQ(ran.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_TRUE(onQueue);
    bool refused = false;
    queue.sync([&] {
        try {
            // A sync made from the queue's own thread throws std::logic_error instead of
            // deadlocking. It is caught here so that the outer sync can finish.
            queue.sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused) << "waiting for itself would never end";
}

TEST(SerialQueueTest, WorkFromManyThreadsRunsOneAtATime) {
    SerialQueue queue("test");
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int total = 0;  // touched only on the queue
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                queue.post([&] {
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // that another callback was inside at the same moment.
                    if (inside.fetch_add(1) != 0) {
                        overlaps.fetch_add(1);
                    }
                    ++total;
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    queue.sync([] {});
    EXPECT_EQ(total, 800);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(SerialQueueTest, DestructionRunsWhatIsQueuedThenStops) {
    auto ran = std::make_shared<std::vector<int>>();
    {
        SerialQueue queue("test");
        for (int i = 0; i < 50; ++i) {
            queue.post([ran, i, &queue] {
                ran->push_back(i);
                if (i == 49) {
                    // Posted by the last callback, possibly while the destructor is already
                    // draining the queue. It makes 50 + 1 = 51 entries, with 100 at the end.
                    queue.post([ran] { ran->push_back(100); });  // its own follow-up still runs
                }
            });
        }
    }
    ASSERT_EQ(ran->size(), 51u);
    EXPECT_EQ(ran->back(), 100);
}

}  // namespace
}  // namespace orvell

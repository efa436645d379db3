// The Files agent's extraction queue on virtual time: jobs held by the test stand for running
// extractions; what waits expires at its time to start, never earlier, and never once taken.

#include "agents/files/ExtractionQueue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/runtime/ManualLoop.hpp"
#include "tests/platform/ipc/IPCTesting.hpp"

namespace orvell {
namespace {

using std::chrono::seconds;

// Jobs that run until the test lets them go (or the queue asks them to stop), and what became of
// each: "running", "ran", "stopped" or "expired".
class HeldJobs {
public:
    ExtractionQueue::Job job(const std::string& name) {
        ExtractionQueue::Job out;
        out.run = [this, name](std::stop_token stop) {
            // Woken by a release or by the queue's stop.
            std::stop_callback wake(stop, [this] {
                std::lock_guard lock(mutex_);
                changed_.notify_all();
            });
            std::unique_lock lock(mutex_);
            outcomes_[name] = "running";
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_ || stop.stop_requested(); });
            outcomes_[name] = released_ ? "ran" : "stopped";
            changed_.notify_all();
        };
        out.expire = [this, name] {
            std::lock_guard lock(mutex_);
            outcomes_[name] = "expired";
            changed_.notify_all();
        };
        return out;
    }

    std::string outcome(const std::string& name) {
        std::lock_guard lock(mutex_);
        const auto found = outcomes_.find(name);
        return found == outcomes_.end() ? "waiting" : found->second;
    }

    // Whether `name` reaches `state` within the guard time.
    bool reaches(const std::string& name, const std::string& state) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kGuard, [&] {
            const auto found = outcomes_.find(name);
            return found != outcomes_.end() && found->second == state;
        });
    }

    void releaseAll() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> outcomes_;
    bool released_ = false;
};

TEST(ExtractionQueueTest, AJobNoWorkerTakesInTimeExpiresAtItsTimeToStart) {
    ManualLoop loop;
    HeldJobs jobs;
    ExtractionQueue queue(loop, 2);
    queue.post(jobs.job("first"), seconds(10));
    queue.post(jobs.job("second"), seconds(10));
    ASSERT_TRUE(jobs.reaches("first", "running"));
    ASSERT_TRUE(jobs.reaches("second", "running"));
    queue.post(jobs.job("late"), seconds(5));
    queue.post(jobs.job("later"), seconds(20));

    loop.advance(seconds(5) - std::chrono::milliseconds(1));
    EXPECT_EQ(jobs.outcome("late"), "waiting");
    loop.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(jobs.outcome("late"), "expired");
    EXPECT_EQ(jobs.outcome("later"), "waiting");

    // Taken before its time, a job never expires; the ones running are not touched by theirs.
    jobs.releaseAll();
    for (const char* name : {"first", "second", "later"}) {
        EXPECT_TRUE(jobs.reaches(name, "ran")) << name;
    }
    loop.advance(seconds(60));
    EXPECT_EQ(jobs.outcome("late"), "expired");
    EXPECT_EQ(jobs.outcome("later"), "ran");
}

TEST(ExtractionQueueTest, StoppingStopsTheRunningJobsAndExpiresTheRest) {
    ManualLoop loop;
    HeldJobs jobs;
    auto queue = std::make_unique<ExtractionQueue>(loop, 1);
    queue->post(jobs.job("running"), seconds(10));
    ASSERT_TRUE(jobs.reaches("running", "running"));
    queue->post(jobs.job("waiting"), seconds(10));

    queue->stop();
    EXPECT_EQ(jobs.outcome("running"), "stopped");
    EXPECT_EQ(jobs.outcome("waiting"), "expired");
    queue->post(jobs.job("after"), seconds(10));
    EXPECT_EQ(jobs.outcome("after"), "expired");

    // The timers of the jobs it expired find nothing once the queue is gone.
    queue.reset();
    loop.advance(seconds(60));
    EXPECT_EQ(jobs.outcome("waiting"), "expired");
}

}  // namespace
}  // namespace orvell

#pragma once

// ManualLoop: a MainLoop on virtual time, for tests. Nothing runs until the test says so:
// `runUntilIdle` runs everything due now (including work that work posts), `advance` moves the
// clock forward, stopping at each timer's due time to run what is due then. The wall clock moves
// with the steady clock and can also be set on its own (a clock change, a night asleep).
//
// Work runs in order of due time, then of scheduling: a post is due when it is posted, a timer
// when its delay has passed. The loop's thread is the one that made it. Posting and scheduling
// are safe from any thread; running it is for the loop's thread alone and does not nest.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/runtime/MainLoop.hpp"

namespace orvell {

class ManualLoop final : public MainLoop {
public:
    // 2025-01-01T00:00:00Z, the wall time a new loop starts at unless told otherwise.
    static constexpr std::chrono::seconds defaultWallStart{1'735'689'600};

    explicit ManualLoop(WallTime wallStart = WallTime(defaultWallStart));
    ~ManualLoop() override;

    void post(UniqueFunction<void()> work) override;
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }
    TimePoint now() const override;
    WallTime wallNow() const override;

    // Runs everything due at the current time; answers how many callbacks ran.
    std::size_t runUntilIdle();
    // Moves the clock forward by `delta`, running each timer at its own due time on the way.
    std::size_t advance(Duration delta);
    std::size_t advanceTo(TimePoint target);
    // Sets the wall clock without moving the steady clock.
    void setWallNow(WallTime wall);

    // Posts and timers still waiting to run (cancelled timers excluded).
    std::size_t pendingCount() const;
    // When the earliest waiting timer or post is due.
    std::optional<TimePoint> nextDue() const;

private:
    void scheduleTimer(TimePoint due, std::shared_ptr<runtime_detail::TimerState> timer) override;

    struct Entry {
        UniqueFunction<void()> work;                        // a post
        std::shared_ptr<runtime_detail::TimerState> timer;  // or a timer
    };
    using Key = std::pair<TimePoint, std::uint64_t>;

    void enqueue(TimePoint due, Entry entry);
    std::optional<Entry> takeDue();

    const std::thread::id owner_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::uint64_t nextSequence_ = 0;
    TimePoint now_;
    const TimePoint start_;
    WallTime wallAtStart_;
    bool running_ = false;
};

}  // namespace orvell

/*
 * Runs posted work and timers on a virtual clock that moves only through advance and advanceTo, so
 * nothing waits for real time. Both kinds of entry share one map, ordered by due time and then by
 * sequence number, and one mutex guards it together with the clock. runUntilIdle takes due entries
 * out through takeDue and runs them with the mutex free, so a callback may post, schedule or read
 * the clock.
 */
#include "platform/runtime/ManualLoop.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvell {

namespace {

// The steady clock of a new loop: far from zero, so no one mistakes it for "unset".
constexpr MainLoop::TimePoint kVirtualStart{std::chrono::hours(24 * 1000)};

}  // namespace

ManualLoop::ManualLoop(WallTime wallStart)
    : owner_(std::this_thread::get_id()),
      now_(kVirtualStart),
      start_(kVirtualStart),
      wallAtStart_(wallStart) {}

ManualLoop::~ManualLoop() {
    destroyTasks();
    // Drop what never ran; dropping it may queue more, which is dropped in turn.
    for (;;) {
        std::map<Key, Entry> dropped;
        {
            std::lock_guard lock(mutex_);
            if (entries_.empty()) {
                break;
            }
            // Swapped out so that callbacks are destroyed with the mutex free; a destructor that
            // posts would otherwise lock it twice.
            dropped.swap(entries_);
        }
        for (auto& [key, entry] : dropped) {
            if (entry.timer) {
                entry.timer->cancel();
            }
        }
    }
}

void ManualLoop::post(UniqueFunction<void()> work) {
    std::lock_guard lock(mutex_);
    // Due at the current virtual time, behind entries already queued for that instant.
    entries_.emplace(Key{now_, nextSequence_++}, Entry{std::move(work), nullptr});
}

void ManualLoop::scheduleTimer(TimePoint due, std::shared_ptr<runtime_detail::TimerState> timer) {
    std::lock_guard lock(mutex_);
    entries_.emplace(Key{due, nextSequence_++}, Entry{nullptr, std::move(timer)});
}

MainLoop::TimePoint ManualLoop::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

MainLoop::WallTime ManualLoop::wallNow() const {
    std::lock_guard lock(mutex_);
    return wallAtStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

void ManualLoop::setWallNow(WallTime wall) {
    std::lock_guard lock(mutex_);
    // Shifts the start instead of the clock: setting 12:00:00 after 10 virtual seconds stores
    // 11:59:50, and timers are unaffected.
    wallAtStart_ = wall - std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

std::optional<ManualLoop::Entry> ManualLoop::takeDue() {
    std::lock_guard lock(mutex_);
    while (!entries_.empty()) {
        auto first = entries_.begin();
        if (first->first.first > now_) {
            return std::nullopt;
        }
        Entry entry = std::move(first->second);
        entries_.erase(first);
        if (entry.timer && !entry.timer->isPending()) {
            continue;  // cancelled
        }
        return entry;
    }
    return std::nullopt;
}

std::size_t ManualLoop::runUntilIdle() {
    if (running_) {
        throw std::logic_error("ManualLoop does not run nested");
    }
    running_ = true;
    // Clears the flag even when a callback throws, so the loop can run again.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{running_};

    std::size_t ran = 0;
    // Work that a callback posts is due at once and runs in this same call.
    while (std::optional<Entry> entry = takeDue()) {
        if (entry->timer) {
            entry->timer->fire();
        } else {
            entry->work();
        }
        ++ran;
    }
    return ran;
}

std::size_t ManualLoop::advance(Duration delta) {
    return advanceTo(now() + std::max(delta, Duration::zero()));
}

std::size_t ManualLoop::advanceTo(TimePoint target) {
    std::size_t ran = runUntilIdle();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (target <= now_) {
                break;
            }
            TimePoint next = target;
            if (!entries_.empty()) {
                next = std::min(next, entries_.begin()->first.first);
            }
            // Stops at each due time on the way: from 0 to 10 with timers at 3 and 7, the clock
            // reads 3, 7, then 10, so callbacks see their own due time. The max keeps an entry
            // already overdue from turning the clock back.
            now_ = std::max(now_, next);
        }
        ran += runUntilIdle();
    }
    return ran;
}

std::size_t ManualLoop::pendingCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](auto& e) {
        return !e.second.timer || e.second.timer->isPending();
    }));
}

std::optional<MainLoop::TimePoint> ManualLoop::nextDue() const {
    std::lock_guard lock(mutex_);
    // Cancelled timers stay in the map until their time comes, so pass over them to the earliest
    // live entry.
    for (const auto& [key, entry] : entries_) {
        if (!entry.timer || entry.timer->isPending()) {
            return key.first;
        }
    }
    return std::nullopt;
}

}  // namespace orvell

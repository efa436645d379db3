/*
 * Races a worker against a timer for each posted job. Both look for it in one mutex-guarded list,
 * and whoever removes the entry owns the job, which is how just one of its two ends runs. Stopping
 * empties the same list, so it joins the race under the same rule. Callbacks run with the mutex
 * released.
 */
#include "agents/files/ExtractionQueue.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

namespace orvell {

// Workers share ownership of this state and timers hold it weakly, so a late timer never touches
// freed memory.
struct ExtractionQueue::State {
    struct Waiting {
        std::uint64_t id = 0;
        Job job;
        TimerHandle expiry;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::list<Waiting> waiting;  // oldest first
    std::uint64_t lastId = 0;
    bool stopping = false;
    std::stop_source stop;

    // The waiting job `id`, taken out of the queue; none when a worker or the expiry took it.
    std::optional<Job> take(std::uint64_t id) {
        std::lock_guard lock(mutex);
        const auto found = std::find_if(waiting.begin(), waiting.end(),
                                        [id](const Waiting& entry) { return entry.id == id; });
        if (found == waiting.end()) {
            return std::nullopt;
        }
        Job job = std::move(found->job);
        waiting.erase(found);
        return job;
    }
};

ExtractionQueue::ExtractionQueue(MainLoop& loop, std::size_t workers)
    : loop_(loop), state_(std::make_shared<State>()) {
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
        workers_.emplace_back([state = state_] { runWorker(state); });
        ::pthread_setname_np(workers_.back().native_handle(), "extraction");
    }
}

ExtractionQueue::~ExtractionQueue() {
    stop();
}

void ExtractionQueue::post(Job job, MainLoop::Duration startWithin) {
    // Ids start at 1, so 0 still here after the block means the queue was stopping. In that case
    // `job` was not moved from and can be expired below.
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->stopping) {
            id = ++state_->lastId;
            state_->waiting.push_back(State::Waiting{id, std::move(job), {}});
        }
    }
    if (id == 0) {
        job.expire();
        return;
    }
    state_->wake.notify_one();
    // The timer holds the state weakly: once the queue is gone it finds nothing to expire.
    TimerHandle expiry = loop_.after(startWithin, [weak = std::weak_ptr<State>(state_), id] {
        if (const std::shared_ptr<State> state = weak.lock()) {
            if (std::optional<Job> job = state->take(id)) {
                job->expire();
            }
        }
    });
    // The timer was made without the lock, so the entry may be gone by now: taken by a worker, by
    // the timer itself or by `stop`. Searching again by id avoids keeping an iterator that erasing
    // would invalidate.
    std::lock_guard lock(state_->mutex);
    const auto found = std::find_if(state_->waiting.begin(), state_->waiting.end(),
                                    [id](const State::Waiting& entry) { return entry.id == id; });
    if (found == state_->waiting.end()) {
        expiry.cancel();  // a worker took it already
    } else {
        found->expiry = std::move(expiry);
    }
}

void ExtractionQueue::runWorker(const std::shared_ptr<State>& state) {
    for (;;) {
        Job job;
        std::stop_token stop;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->waiting.empty(); });
            if (state->stopping) {
                return;
            }
            State::Waiting& next = state->waiting.front();
            // This handle is still empty if the worker got here before `post` stored it; `post`
            // then misses the entry and cancels the timer itself.
            next.expiry.cancel();
            job = std::move(next.job);
            state->waiting.pop_front();
            stop = state->stop.get_token();
        }
        job.run(stop);
    }
}

void ExtractionQueue::stop() {
    // Waiting jobs move to a local list so that their `expire` runs outside the lock.
    std::list<State::Waiting> waiting;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            return;
        }
        state_->stopping = true;
        waiting.swap(state_->waiting);
    }
    // Asked before the join, which otherwise would last as long as the running extractions.
    state_->stop.request_stop();
    state_->wake.notify_all();
    for (State::Waiting& entry : waiting) {
        entry.expiry.cancel();
        entry.job.expire();
    }
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

}  // namespace orvell

/*
 * Routes each piece of work to the queue, pool or loop its kind names, until close shuts the
 * routes. One mutex guards the closed flag and the owning pointers, so a post either reaches a
 * live queue or is dropped.
 */
#include "agents/common/AgentExecutors.hpp"

namespace orvell {

AgentExecutors::AgentExecutors(Executor& loop, std::unique_ptr<SerialQueue> queue,
                               std::unique_ptr<SerialQueue> settingsQueue,
                               std::unique_ptr<WorkerPool> pool)
    : loop_(loop),
      queue_(std::move(queue)),
      settingsQueue_(std::move(settingsQueue)),
      pool_(std::move(pool)) {}

AgentExecutors::~AgentExecutors() {
    close();
}

void AgentExecutors::post(EndpointWork where, UniqueFunction<void()> work) {
    // Held through the post itself, so close cannot take the queue away between the check and its
    // use.
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;  // `work` goes with its reply block, which fails the caller
    }
    switch (where) {
        case EndpointWork::answerAtOnce:
        case EndpointWork::agentQueue:
            queue_->post(std::move(work));
            return;
        case EndpointWork::settingsQueue:
            (settingsQueue_ ? settingsQueue_ : queue_)->post(std::move(work));
            return;
        case EndpointWork::sharedPool:
            pool_->post(std::move(work));
            return;
        case EndpointWork::loopTask:
            loop_.post(std::move(work));
            return;
    }
}

void AgentExecutors::close() {
    std::unique_ptr<SerialQueue> queue, settingsQueue;
    std::unique_ptr<WorkerPool> pool;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        // Ownership moves out under the lock, but the joins below happen without it: queued work
        // that calls post would otherwise block on the mutex while close waited for that work to
        // finish.
        queue = std::move(queue_);
        settingsQueue = std::move(settingsQueue_);
        pool = std::move(pool_);
    }
    // Each runs what it holds, then joins; work they post meanwhile is dropped above.
    pool.reset();
    settingsQueue.reset();
    queue.reset();
}

}  // namespace orvell

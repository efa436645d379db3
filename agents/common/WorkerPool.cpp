/*
 * Runs posted work on threads that share one deque under a mutex. Posting appends an item and
 * wakes one waiter; a worker pops the front and runs it with the lock released, so items overlap
 * and may post more themselves.
 */
#include "agents/common/WorkerPool.hpp"

#include <pthread.h>

#include <algorithm>

namespace orvell {

WorkerPool::WorkerPool(std::string label, std::size_t threads) : label_(std::move(label)) {
    // Linux takes thread names of at most 15 bytes and refuses longer ones, which would leave the
    // worker unnamed.
    const std::string name = label_.substr(0, 15);
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        workers_.emplace_back([this] { runWorker(); });
        ::pthread_setname_np(workers_.back().native_handle(), name.c_str());
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void WorkerPool::post(UniqueFunction<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void WorkerPool::runWorker() {
    for (;;) {
        UniqueFunction<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Testing the queue and not `stopping_` lets queued work drain before the worker
            // leaves.
            if (queue_.empty()) {
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

}  // namespace orvell

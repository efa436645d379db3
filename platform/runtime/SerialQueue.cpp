/*
 * Callers append work under the mutex and then signal the wake word; the worker sleeps on that
 * word, pops one item and runs it with the mutex released, so an item may itself post.
 */
#include "platform/runtime/SerialQueue.hpp"

#include <pthread.h>

#include <stdexcept>
#include <utility>

namespace orvell {

// The thread starts inside the initializer list, so `worker_` must stay the last member: runWorker
// uses the label, mutex and queue at once.
SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), worker_([this] { runWorker(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.wake();
    worker_.join();
}

void SerialQueue::post(UniqueFunction<void()> work) {
    {
        std::lock_guard lock(mutex_);
        // The worker's own posts are still accepted while stopping, because it checks the queue
        // again after the current item.
        if (stopping_ && !isCurrent()) {
            return;
        }
        queue_.push_back(std::move(work));
    }
    wake_.wake();
}

void SerialQueue::sync(UniqueFunction<void()> work) {
    if (isCurrent()) {
        throw std::logic_error("SerialQueue::sync from its own worker would wait forever");
    }
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    post([&] {
        work();
        // Notifying under the lock keeps sync from returning and destroying these stack locals
        // mid-call.
        std::lock_guard lock(doneMutex);
        done = true;
        doneChanged.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneChanged.wait(lock, [&] { return done; });
}

void SerialQueue::runWorker() {
    const std::string name = label_.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
        UniqueFunction<void()> work;
        {
            std::unique_lock lock(mutex_);
            while (!stopping_ && queue_.empty()) {
                // Read before unlocking, so a wake arriving ahead of the wait isn't missed.
                const std::uint32_t seen = wake_.value();
                lock.unlock();
                wake_.wait(seen);
                lock.lock();
            }
            if (queue_.empty()) {
                return;  // stopping, and everything queued has run
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

}  // namespace orvell

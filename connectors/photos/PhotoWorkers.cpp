/*
 * Runs indexed work on a fixed set of threads that share one task queue and one mutex. run queues
 * a task per index and blocks its caller until the batch's count reaches zero.
 */
#include "connectors/photos/PhotoWorkers.hpp"

namespace orvell::photos {

struct PhotoWorkers::Batch {
    const std::function<void(std::size_t)>* work = nullptr;
    std::size_t remaining = 0;  // guarded by the workers' mutex
    std::condition_variable done;
};

PhotoWorkers::PhotoWorkers() {
    threads_.reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
        threads_.emplace_back([this] { serve(); });
    }
}

PhotoWorkers::~PhotoWorkers() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void PhotoWorkers::run(std::size_t count, const std::function<void(std::size_t)>& work) {
    if (count == 0) {
        return;
    }
    // The batch lives on this stack frame and the tasks point to it, so run must not return before
    // the last one is counted off.
    Batch batch;
    batch.work = &work;
    batch.remaining = count;
    std::unique_lock<std::mutex> hold(mutex_);
    for (std::size_t index = 0; index < count; ++index) {
        tasks_.push_back(Task{&batch, index});
    }
    wake_.notify_all();
    batch.done.wait(hold, [&] { return batch.remaining == 0; });
}

void PhotoWorkers::serve() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        wake_.wait(hold, [&] { return stopping_ || !tasks_.empty(); });
        // Stopping alone does not end a thread; queued tasks are finished first.
        if (tasks_.empty()) {
            return;  // stopping, and nothing is left to do
        }
        const Task task = tasks_.front();
        tasks_.pop_front();
        // Work runs unlocked so that other threads can take tasks. It must not throw: an exception
        // leaving a thread ends the process.
        hold.unlock();
        (*task.batch->work)(task.index);
        hold.lock();
        // Notifying under the mutex keeps the waiting run from destroying the batch too early.
        if (--task.batch->remaining == 0) {
            task.batch->done.notify_all();
        }
    }
}

}  // namespace orvell::photos

#pragma once

// WorkerPool: a few threads that run posted work side by side, in no fixed order: the agent's
// stand-in for the system's global queue (permission requests run there, beside the agent's
// serial queue). Destroying the pool runs what is already queued, then joins its threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

class WorkerPool {
public:
    WorkerPool(std::string label, std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Safe from any thread; dropped once destruction has begun.
    void post(UniqueFunction<void()> work);

private:
    void runWorker();

    const std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<UniqueFunction<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace orvell

#pragma once

// SerialQueue: one worker thread that runs posted work one item at a time, in posting order.
// An agent does its connector work on one. Destroying the queue runs what is already queued,
// then joins the worker; work posted after destruction has begun is dropped. A queue must not be
// destroyed from its own worker.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runtime/Executor.hpp"
#include "platform/runtime/WakeWord.hpp"

namespace orvell {

class SerialQueue final : public Executor {
public:
    // `label` names the worker thread (its first 15 bytes, as the system allows).
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(UniqueFunction<void()> work) override;
    bool isCurrent() const override { return std::this_thread::get_id() == worker_.get_id(); }

    // Runs `work` on the queue and waits for it. Not from the queue's own worker.
    void sync(UniqueFunction<void()> work);

    const std::string& label() const { return label_; }

private:
    void runWorker();

    const std::string label_;
    std::mutex mutex_;
    WakeWord wake_;
    std::deque<UniqueFunction<void()>> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace orvell

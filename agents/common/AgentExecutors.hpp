#pragma once

// The places an agent runs work: its main loop, its serial queue, the Files agent's settings
// queue and the shared pool. Endpoints post through it, so work that arrives once the agent has
// closed is dropped (its reply block then fails the caller) instead of reaching a queue that is
// gone. The main loop must outlive the executors; the queues and the pool are theirs.

#include <memory>
#include <mutex>

#include "agents/common/EndpointTable.hpp"
#include "agents/common/WorkerPool.hpp"
#include "platform/runtime/Executor.hpp"
#include "platform/runtime/SerialQueue.hpp"

namespace orvell {

class AgentExecutors {
public:
    // `settingsQueue` may be null: its work then runs on the serial queue.
    AgentExecutors(Executor& loop, std::unique_ptr<SerialQueue> queue,
                   std::unique_ptr<SerialQueue> settingsQueue, std::unique_ptr<WorkerPool> pool);
    ~AgentExecutors();
    AgentExecutors(const AgentExecutors&) = delete;
    AgentExecutors& operator=(const AgentExecutors&) = delete;

    // Queues `work` where `where` says (answerAtOnce: the serial queue); dropped once closed.
    void post(EndpointWork where, UniqueFunction<void()> work);

    // Runs the work already queued and joins the threads; later work is dropped. Not from one
    // of the queues' own threads. Idempotent.
    void close();

    // The serial queue, for the connector's watchers; valid until `close`.
    SerialQueue& queue() const { return *queue_; }

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    Executor& loop_;
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<SerialQueue> settingsQueue_;
    std::unique_ptr<WorkerPool> pool_;
};

}  // namespace orvell

#pragma once

// ExtractionQueue: where the Files agent runs the extraction program, on workers of its own, so
// that calls which extract nothing never wait behind a document that takes its time. Each job
// has a time to start by on the loop's clock: a job that no worker has taken by then runs its
// `expire` instead (on the loop), so its call is answered rather than held. Every job runs
// exactly one of `run` and `expire`.
//
// Stopping asks the running jobs to stop (their stop token), expires the waiting ones on the
// stopping thread and joins the workers; a job posted afterwards expires at once. The loop must
// outlive the queue.

#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

class ExtractionQueue {
public:
    static constexpr std::size_t defaultWorkers = 2;

    struct Job {
        UniqueFunction<void(std::stop_token)> run;
        UniqueFunction<void()> expire;
    };

    explicit ExtractionQueue(MainLoop& loop, std::size_t workers = defaultWorkers);
    ~ExtractionQueue();
    ExtractionQueue(const ExtractionQueue&) = delete;
    ExtractionQueue& operator=(const ExtractionQueue&) = delete;

    // Safe from any thread. A negative `startWithin` counts as none.
    void post(Job job, MainLoop::Duration startWithin);

    // Idempotent; not from a job.
    void stop();

private:
    struct State;
    static void runWorker(const std::shared_ptr<State>& state);

    MainLoop& loop_;
    std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;
};

}  // namespace orvell

#pragma once

// PhotoWorkers: the six threads on which the Photos connector fetches and encodes the images of
// several photos at once (view_photos, get_photos). The connector makes them once, when a tool
// first needs them. `parallelMap` runs a transform over a list on them, at most six at a time
// whatever the number of processors, and answers the outcomes in input order once every
// transform has finished; the calling thread waits meanwhile. A transform that throws gives a
// failed outcome: nothing thrown on a worker ever reaches the worker's thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvell::photos {

class PhotoWorkers {
public:
    static constexpr std::size_t width = 6;

    PhotoWorkers();
    // Joins the threads; no `run` may be waiting then.
    ~PhotoWorkers();
    PhotoWorkers(const PhotoWorkers&) = delete;
    PhotoWorkers& operator=(const PhotoWorkers&) = delete;

    // Calls work(0) ... work(count - 1), each exactly once, on the workers (so at most `width` at
    // a time) and returns when every call has returned. `work` must not throw. Safe from several
    // threads at once; never call it from inside `work`.
    void run(std::size_t count, const std::function<void(std::size_t)>& work);

private:
    struct Batch;
    struct Task {
        Batch* batch = nullptr;
        std::size_t index = 0;
    };
    void serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A transform's result: its value, or what it threw.
template <class T>
struct ParallelOutcome {
    std::optional<T> value;
    std::exception_ptr failure;  // set exactly when `value` is absent

    bool succeeded() const { return value.has_value(); }
};

// One slot per input, filled by the workers under `lock`; read by the caller after all of them
// finished, again under `lock`.
template <class T>
class ParallelResults {
public:
    explicit ParallelResults(std::size_t count) : slots_(count) {}

    void put(std::size_t index, ParallelOutcome<T> outcome) {
        const std::lock_guard<std::mutex> hold(lock_);
        slots_[index] = std::move(outcome);
    }
    std::vector<ParallelOutcome<T>> collect() {
        const std::lock_guard<std::mutex> hold(lock_);
        return std::move(slots_);
    }

private:
    std::mutex lock_;
    std::vector<ParallelOutcome<T>> slots_;
};

template <class In, class Transform,
          class T = std::decay_t<std::invoke_result_t<Transform&, const In&>>>
std::vector<ParallelOutcome<T>> parallelMap(PhotoWorkers& workers, const std::vector<In>& inputs,
                                            Transform transform) {
    if (inputs.empty()) {
        return {};
    }
    ParallelResults<T> results(inputs.size());
    workers.run(inputs.size(), [&](std::size_t index) {
        ParallelOutcome<T> outcome;
        try {
            outcome.value.emplace(transform(inputs[index]));
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        results.put(index, std::move(outcome));
    });
    return results.collect();
}

}  // namespace orvell::photos

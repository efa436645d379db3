#pragma once

// AsioLoop: a MainLoop on a Boost.Asio io_context, run by the thread that calls `run` (the
// program's main thread, or a test's). Its clocks are the system's. Platform code that does
// asynchronous I/O on the loop reaches the io_context through `context()`; no Asio header is
// needed to use the loop itself.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include "platform/runtime/MainLoop.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace orvell {

class AsioLoop final : public MainLoop {
public:
    AsioLoop();
    ~AsioLoop() override;

    void post(UniqueFunction<void()> work) override;
    bool isCurrent() const override;
    TimePoint now() const override;
    WallTime wallNow() const override;

    // Runs work as it comes until `stop`; the calling thread becomes the loop's thread.
    void run();
    // Makes `run` return after the callback in progress. Safe from any thread; work still
    // queued runs at the next `run`. A stop made before `run` starts makes that `run` return at
    // once, so a thread that stops the loop never races the thread that starts it.
    void stop();
    // Runs the work that is ready now without waiting; answers how many callbacks ran.
    std::size_t poll();

    boost::asio::io_context& context();

private:
    void scheduleTimer(TimePoint due, std::shared_ptr<runtime_detail::TimerState> timer) override;

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::thread::id> loopThread_;
    std::atomic<bool> stopPending_{false};
};

}  // namespace orvell

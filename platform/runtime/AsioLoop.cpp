#include "platform/runtime/AsioLoop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace orvell {

namespace asio = boost::asio;

struct AsioLoop::Impl {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        asio::make_work_guard(context)};
};

AsioLoop::AsioLoop() : impl_(std::make_unique<Impl>()), loopThread_(std::this_thread::get_id()) {}

AsioLoop::~AsioLoop() {
    destroyTasks();
    impl_->work.reset();
    // Destroying the io_context drops the handlers that never ran, timers' included.
    impl_.reset();
}

void AsioLoop::post(UniqueFunction<void()> work) {
    asio::post(impl_->context, [work = std::move(work)]() mutable { work(); });
}

bool AsioLoop::isCurrent() const {
    return loopThread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

MainLoop::TimePoint AsioLoop::now() const {
    return Clock::now();
}

MainLoop::WallTime AsioLoop::wallNow() const {
    return std::chrono::system_clock::now();
}

void AsioLoop::run() {
    loopThread_.store(std::this_thread::get_id(), std::memory_order_release);
    if (stopPending_.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    impl_->context.restart();
    // A stop that came while the context was being restarted would be undone by the restart.
    if (stopPending_.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    impl_->context.run();
    stopPending_.store(false, std::memory_order_release);
}

void AsioLoop::stop() {
    stopPending_.store(true, std::memory_order_release);
    impl_->context.stop();
}

std::size_t AsioLoop::poll() {
    loopThread_.store(std::this_thread::get_id(), std::memory_order_release);
    impl_->context.restart();
    return impl_->context.poll();
}

asio::io_context& AsioLoop::context() {
    return impl_->context;
}

void AsioLoop::scheduleTimer(TimePoint due, std::shared_ptr<runtime_detail::TimerState> timer) {
    auto waiter = std::make_shared<asio::steady_timer>(impl_->context, due);
    // The wait owns the Asio timer until it completes; a cancelled TimerState fires as nothing.
    waiter->async_wait([waiter, timer = std::move(timer)](const boost::system::error_code& error) {
        if (!error) {
            timer->fire();
        }
    });
}

}  // namespace orvell

/*
 * Runs one Asio context on one thread and offers it both as an Executor and as the context itself;
 * each public call goes through shared(), which starts the thread at first use.
 */
#include "platform/ipc/IPCIOThread.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

namespace orvell {

namespace {

namespace asio = boost::asio;

class IOThread final : public Executor {
public:
    IOThread() : work_(asio::make_work_guard(context_)), thread_([this] { run(); }) {}

    void post(UniqueFunction<void()> work) override {
        asio::post(context_, [work = std::move(work)]() mutable { work(); });
    }
    bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }
    asio::io_context& context() { return context_; }

private:
    void run() {
        ::pthread_setname_np(::pthread_self(), "orvell-ipc");
        // After a handler throws, run() may be called again without restart() and goes on with the
        // work still queued.
        for (;;) {
            try {
                context_.run();
                return;
            } catch (...) {
                // A handler's failure must not take every connection down with it.
            }
        }
    }

    // The order of these members matters: the thread runs the context as soon as it is built, and
    // the guard keeps run() from returning while idle.
    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

IOThread& shared() {
    // Never destroyed: connections may still finish work on it while the process exits.
    static IOThread* thread = new IOThread();
    return *thread;
}

}  // namespace

Executor& IPCIOThread::executor() {
    return shared();
}

asio::io_context& IPCIOThread::context() {
    return shared().context();
}

bool IPCIOThread::isCurrent() {
    return shared().isCurrent();
}

}  // namespace orvell

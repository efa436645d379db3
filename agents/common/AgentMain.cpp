#include "agents/common/AgentMain.hpp"

#include <signal.h>
#include <unistd.h>

#include "platform/logging/Logger.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace orvell::agent_detail {

namespace {

sigset_t terminationSignals() {
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGTERM);
    ::sigaddset(&signals, SIGINT);
    return signals;
}

}  // namespace

void prepareProcess() {
    orvell::prepareProcess();
    // Before any thread exists, so every thread inherits the mask and only the waiting thread
    // of TerminationWatch takes the signals.
    const sigset_t signals = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

TerminationWatch::TerminationWatch(AsioLoop& loop, std::chrono::milliseconds grace)
    : thread_([this, &loop, grace] { watch(loop, grace); }) {}

TerminationWatch::~TerminationWatch() {
    bool signalled = false;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        signalled = signalled_;
    }
    stopped_.notify_all();
    if (!signalled) {
        // The loop ended without a signal: one for the watching thread alone ends its wait.
        ::pthread_kill(thread_.native_handle(), SIGTERM);
    }
    thread_.join();
}

void TerminationWatch::watch(AsioLoop& loop, std::chrono::milliseconds grace) {
    const sigset_t signals = terminationSignals();
    int received = 0;
    while (::sigwait(&signals, &received) != 0) {
    }
    std::unique_lock lock(mutex_);
    signalled_ = true;
    if (done_) {
        return;
    }
    // Through the loop, so a signal that comes before the loop runs still ends it.
    loop.post([&loop] { loop.stop(); });
    if (!stopped_.wait_for(lock, grace, [this] { return done_; })) {
        // A worker is busy with something that does not end (a call, a file that is slow to
        // read): nothing it holds is half written, as every store writes atomically.
        static constexpr char line[] = "Stopping took longer than its grace; ending now\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, sizeof line - 1);
        ::_exit(0);
    }
}

void logStartFailure(const ConnectorDescriptor& descriptor, const std::exception& error) {
    Logger(descriptor.bundleIdentifier, "xpc")
        .error("%{public}s could not start: %{public}s", descriptor.helperName, error.what());
}

}  // namespace orvell::agent_detail

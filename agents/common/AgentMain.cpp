#include "agents/common/AgentMain.hpp"

#include <signal.h>

#include <thread>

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
    // of runUntilTerminated takes the signals.
    const sigset_t signals = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void runUntilTerminated(AsioLoop& loop) {
    std::thread waiter([&loop] {
        const sigset_t signals = terminationSignals();
        int received = 0;
        while (::sigwait(&signals, &received) != 0) {
        }
        // Through the loop, so a signal that comes before the loop runs still ends it.
        loop.post([&loop] { loop.stop(); });
    });
    loop.run();
    waiter.join();
}

void logStartFailure(const ConnectorDescriptor& descriptor, const std::exception& error) {
    Logger(descriptor.bundleIdentifier, "xpc")
        .error("%{public}s could not start: %{public}s", descriptor.helperName, error.what());
}

}  // namespace orvell::agent_detail

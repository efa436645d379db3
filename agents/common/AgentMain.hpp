#pragma once

// The entry of an agent program:
//
//   int main() {
//       return orvell::agentMain<NotesRules>(ConnectorDescriptor::notes(), makeNotesConnector);
//   }
//
// It prepares the process, builds the agent's service around the connector that
// `makeConnector` builds, starts it and runs the main loop on the calling thread until SIGTERM
// or SIGINT; it then closes the listener and the connections and answers 0 (1 when the service
// could not start listening). Stopping lets the work already queued run for a short grace at
// most: past it the process ends with 0 all the same, whatever its threads are doing.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agents/common/AgentService.hpp"
#include "platform/runtime/AsioLoop.hpp"

namespace orvell {

struct AgentProgramOptions {
    AgentServiceOptions service;
    // Runs on the main loop once the agent serves (the test agent prints a line).
    std::function<void()> onServing;
};

namespace agent_detail {

// How long an agent may take to stop once SIGTERM or SIGINT came.
inline constexpr std::chrono::milliseconds kStopGrace{1500};

// Sets up the process as every Orvell program does, then blocks SIGTERM and SIGINT in the calling
// thread and every thread made after it, so that one waiting thread takes them.
void prepareProcess();
void logStartFailure(const ConnectorDescriptor& descriptor, const std::exception& error);

// Waits on a thread of its own for SIGTERM or SIGINT, then stops `loop` (which must be running
// or about to run). From then on the process has `grace` to stop: unless the watch is destroyed
// by then, the process ends at once with status 0. Destroying the watch says stopping is done.
class TerminationWatch {
public:
    TerminationWatch(AsioLoop& loop, std::chrono::milliseconds grace);
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

private:
    void watch(AsioLoop& loop, std::chrono::milliseconds grace);

    std::mutex mutex_;
    std::condition_variable stopped_;
    bool signalled_ = false;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace agent_detail

// The entry of an agent whose service is not the template's (the Browser agent serves a second
// listener and answers from tasks on the loop): `makeService(loop)` answers a unique_ptr to a
// service with start() and stop(); the rest is agentMain's.
template <class MakeService>
int agentProgramMain(const ConnectorDescriptor& descriptor, const MakeService& makeService,
                     std::function<void()> onServing = {}) {
    agent_detail::prepareProcess();
    AsioLoop loop;
    decltype(makeService(loop)) service;
    try {
        service = makeService(loop);
        service->start();
    } catch (const std::exception& error) {
        agent_detail::logStartFailure(descriptor, error);
        return 1;
    }
    if (onServing) {
        loop.post(std::move(onServing));
    }
    agent_detail::TerminationWatch watch(loop, agent_detail::kStopGrace);
    loop.run();
    service->stop();
    service.reset();
    return 0;
}

template <class Rules>
int agentMain(const ConnectorDescriptor& descriptor,
              const typename AgentService<Rules>::MakeConnector& makeConnector,
              AgentProgramOptions options = {}) {
    return agentProgramMain(
        descriptor,
        [&](AsioLoop& loop) {
            return std::make_unique<AgentService<Rules>>(descriptor, loop, makeConnector,
                                                         std::move(options.service));
        },
        std::move(options.onServing));
}

}  // namespace orvell

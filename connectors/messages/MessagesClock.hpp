#pragma once

// The Messages connector's one clock: the wall time (visibility windows, send records), the
// steady time (waits) and a pause. The agent gives it the system clock; tests drive it from a
// virtual-time loop.

#include <chrono>
#include <memory>

#include "connectors/messages/Milliseconds.hpp"

namespace orvell::messages {

class MessagesClock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~MessagesClock() = default;
    virtual WallTime now() const = 0;
    virtual SteadyTime steadyNow() const = 0;
    // Blocks the calling thread for `duration` (of this clock's time).
    virtual void sleepFor(Duration duration) = 0;
};

// The computer's clocks.
class SystemMessagesClock final : public MessagesClock {
public:
    WallTime now() const override;
    SteadyTime steadyNow() const override;
    void sleepFor(Duration duration) override;
};

}  // namespace orvell::messages

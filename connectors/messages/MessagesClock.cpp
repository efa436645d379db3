/*
 * Implements the clock on the standard library; the wall clock may be set back or forward, while
 * the steady clock only advances.
 */
#include "connectors/messages/MessagesClock.hpp"

#include <thread>

namespace orvell::messages {

WallTime SystemMessagesClock::now() const {
    return std::chrono::system_clock::now();
}

MessagesClock::SteadyTime SystemMessagesClock::steadyNow() const {
    return std::chrono::steady_clock::now();
}

void SystemMessagesClock::sleepFor(Duration duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace orvell::messages

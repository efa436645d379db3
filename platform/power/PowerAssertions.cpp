/*
 * Maps numeric handles to logind inhibitor descriptors, so that closing a descriptor ends the
 * assertion behind its handle.
 */
#include "platform/power/PowerAssertions.hpp"

#include <unistd.h>

#include "platform/power/LogindBus.hpp"

namespace orvell {

LogindPowerAssertions::~LogindPowerAssertions() {
    for (const auto& [id, fd] : held_) {
        ::close(fd);
    }
}

PowerAssertionResult LogindPowerAssertions::createPreventSystemSleep(std::string_view name) {
    const int fd = LogindBus::inhibit("sleep", std::string(kWho), std::string(name), "block");
    if (fd < 0) {
        return {fd, 0};
    }
    PowerAssertionID id = next_++;
    // The 32-bit counter wraps from 4294967295 to 0, and 0 does not count as success in
    // PowerAssertionResult, so it is skipped.
    if (id == 0) {
        id = next_++;
    }
    held_[id] = fd;
    return {0, id};
}

void LogindPowerAssertions::release(PowerAssertionID id) {
    if (auto found = held_.find(id); found != held_.end()) {
        ::close(found->second);
        held_.erase(found);
    }
}

}  // namespace orvell

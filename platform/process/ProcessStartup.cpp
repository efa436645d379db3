#include "platform/process/ProcessStartup.hpp"

#include <malloc.h>

#include <climits>

namespace orvell {

void prepareProcess(const ProcessStartupSettings& settings) {
    // Setting either threshold also stops the allocator from moving them by itself.
    if (settings.trimThreshold > 0 && settings.trimThreshold <= INT_MAX) {
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(settings.trimThreshold));
    }
    if (settings.mmapThreshold > 0 && settings.mmapThreshold <= INT_MAX) {
        ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(settings.mmapThreshold));
    }
}

}  // namespace orvell

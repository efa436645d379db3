// Reads arbitrary bytes as a zone file; when they read, every conversion stays in range and
// local times map back to instants without overflow.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/time/TimeZone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Bytes that don't read as a zone are a normal outcome and end the run; only a zone that was
    // accepted has to keep the bounds below.
    auto zone = orvell::TimeZone::fromData("Fuzz", bytes);
    if (!zone) {
        return 0;
    }
    // The two `std::numeric_limits` values lie at the ends of the type, so any unguarded addition
    // of an offset would overflow there.
    constexpr std::int64_t probes[] = {std::numeric_limits<std::int64_t>::min(),
                                       orvell::earliestInstant,
                                       -2'208'988'800'000,
                                       -1,
                                       0,
                                       1'790'000'000'000,
                                       4'102'444'800'000,
                                       orvell::latestInstant,
                                       std::numeric_limits<std::int64_t>::max()};
    for (std::int64_t instant : probes) {
        const int offset = zone->offsetSeconds(instant);
        // The bounds are exclusive: 26 * 3600 is 93,600, so offsets from -93,599 to 93,599 seconds
        // pass.
        if (offset <= -26 * 3600 || offset >= 26 * 3600) {
            std::abort();
        }
        const orvell::LocalDateTime local = zone->localDateTime(instant);
        // Years 0 and 10000 are let through here, but the way back below is tried only for years 1
        // to 9999.
        if (local.year < 0 || local.year > 10000 || local.month < 1 || local.month > 12) {
            std::abort();
        }
        if (local.year >= 1 && local.year <= 9999) {
            const auto back = zone->instant(local);
            // The result must exist and be in range, but it isn't compared with the probe: a local
            // time that a zone change repeats or skips need not lead back to the same instant.
            if (!back || *back < orvell::earliestInstant || *back > orvell::latestInstant) {
                std::abort();
            }
            (void)zone->startOfDay(local.year, local.month, local.day);
        }
    }
    return 0;
}

#pragma once

// Dates of the Messages database. Its date columns count from 2001-01-01 00:00:00 UTC: older
// rows in seconds, newer ones in nanoseconds; the connector speaks milliseconds since 1970.

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvell::messages {

struct AppleDate {
    // 2001-01-01 00:00:00 UTC in milliseconds since 1970.
    static constexpr std::int64_t referenceMilliseconds = 978'307'200'000;

    // None for 0 and below. Values up to 999,999,999,999 are seconds, larger ones nanoseconds.
    static std::optional<std::int64_t> millisecondsFromDatabaseValue(std::int64_t value);
    // Nanoseconds since 2001, saturated at the ends of the 64-bit range.
    static std::int64_t databaseValueFromMilliseconds(std::int64_t milliseconds);
    // Milliseconds since 1970, to the nearest whole millisecond, halves away from zero.
    static std::int64_t millisecondsOf(std::chrono::system_clock::time_point time);
};

}  // namespace orvell::messages

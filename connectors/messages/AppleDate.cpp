/*
 * Converts between the two scales of the database and milliseconds since 1970 by scaling the value
 * and shifting it by `referenceMilliseconds`. Reading tells seconds from nanoseconds by size
 * alone, while writing produces nanoseconds only.
 */
#include "connectors/messages/AppleDate.hpp"

#include <limits>

namespace orvell::messages {

std::optional<std::int64_t> AppleDate::millisecondsFromDatabaseValue(std::int64_t value) {
    if (value <= 0) {
        return std::nullopt;
    }
    // For example, 700,000,000 seconds become 700,000,000,000 + 978,307,200,000 =
    // 1,678,307,200,000. The bound also keeps the multiplication far from overflow.
    if (value <= 999'999'999'999) {
        return value * 1000 + referenceMilliseconds;
    }
    return value / 1'000'000 + referenceMilliseconds;
}

std::int64_t AppleDate::databaseValueFromMilliseconds(std::int64_t milliseconds) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    std::int64_t sinceReference = 0;
    if (__builtin_sub_overflow(milliseconds, referenceMilliseconds, &sinceReference)) {
        return least;  // only a value near the lower end can overflow when subtracting
    }
    std::int64_t nanoseconds = 0;
    // Nanoseconds fit 64 bits only for about 292 years either side of 2001; beyond that the sign
    // picks the end to clamp to.
    if (__builtin_mul_overflow(sinceReference, std::int64_t{1'000'000}, &nanoseconds)) {
        return sinceReference < 0 ? least : most;
    }
    return nanoseconds;
}

std::int64_t AppleDate::millisecondsOf(std::chrono::system_clock::time_point time) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // Division truncates toward zero and the remainder keeps the sign, so each side needs its own
    // test: 1,500,000 ns gives 1 rest 500,000 and becomes 2, and -1,500,000 becomes -2.
    std::int64_t whole = nanoseconds / 1'000'000;
    const std::int64_t rest = nanoseconds % 1'000'000;
    if (rest >= 500'000) {
        ++whole;
    } else if (rest <= -500'000) {
        --whole;
    }
    return whole;
}

}  // namespace orvell::messages

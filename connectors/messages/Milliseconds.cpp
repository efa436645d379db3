/*
 * Converts between clock ticks and whole milliseconds, and does 64-bit arithmetic that stops at
 * the ends of the range. Both conversions take the ticks per millisecond from the clock's own
 * duration type, and wallTime relies on saturatingMultiply.
 */
#include "connectors/messages/Milliseconds.hpp"

#include <limits>

namespace orvell::messages {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::int64_t millisecondsSince1970(WallTime time) {
    using Ticks = WallTime::duration;
    constexpr std::int64_t perMillisecond =
        std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(1)).count();
    const std::int64_t ticks = time.time_since_epoch().count();
    std::int64_t whole = ticks / perMillisecond;
    const std::int64_t rest = ticks % perMillisecond;  // same sign as ticks
    // With 1,000,000 ticks per millisecond, -1,500,000 ticks give whole -1 and rest -500,000; that
    // reaches the half, so the result is -2.
    if (rest >= (perMillisecond + 1) / 2) {
        ++whole;
    } else if (-rest >= (perMillisecond + 1) / 2) {
        --whole;
    }
    return whole;
}

WallTime wallTime(std::int64_t milliseconds) {
    using Ticks = WallTime::duration;
    constexpr std::int64_t perMillisecond =
        std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(1)).count();
    return WallTime(Ticks(saturatingMultiply(milliseconds, perMillisecond)));
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        // A sum overflows only when both operands have the same sign, so the sign of b tells which
        // end was passed.
        return b > 0 ? kMax : kMin;
    }
    return out;
}

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        // A difference overflows only when the signs differ: 0 - kMin has a negative b and gives
        // kMax.
        return b < 0 ? kMax : kMin;
    }
    return out;
}

std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        // A zero operand can't overflow, so equal signs here mean a product above kMax.
        return (a < 0) == (b < 0) ? kMax : kMin;
    }
    return out;
}

}  // namespace orvell::messages

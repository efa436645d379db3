#pragma once

// Wall-clock times as the Messages connector stores and compares them: whole milliseconds since
// 1970 in signed 64-bit integers, with arithmetic that stops at the 64-bit ends instead of
// wrapping. Limits and windows come from the service and times from saved files, so no sum or
// product of them may overflow.

#include <chrono>
#include <cstdint>

namespace orvell::messages {

using WallTime = std::chrono::system_clock::time_point;

// The time's milliseconds since 1970, rounded to the nearest whole millisecond, halves away from
// zero (before 1970 too: -1.5 ms is -2).
std::int64_t millisecondsSince1970(WallTime time);

// The time `milliseconds` after 1970 (the inverse of millisecondsSince1970 for every time a
// WallTime can hold; beyond that, the nearest time it can).
WallTime wallTime(std::int64_t milliseconds);

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b);
std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b);

// True when `time` lies in the window of `length` milliseconds that ends at `now`: strictly after
// the window's start, so a time exactly one window old no longer counts.
inline bool inWindow(std::int64_t time, std::int64_t now, std::int64_t length) {
    return time > saturatingSubtract(now, length);
}

}  // namespace orvell::messages

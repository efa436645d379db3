#pragma once

// Rolling counts of what each calling app did recently (changes, clicks), kept as lists of
// millisecond stamps per app id inside a connector's saved state. A stamp t still counts at `now`
// while now - t < window (24 hours unless a cap says otherwise); a stamp later than now (a clock
// set back) counts. Recording drops that one app's stamps that no longer count and appends now;
// other apps' lists are left as they are. Any stamps are safe, even ones a damaged file holds.
//
// wholeMilliseconds: the one way a connector turns a clock reading into the stamps and times it
// stores or sends: milliseconds since 1970, rounded to the nearest whole one, halves away from 0.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvell {

// The list of stamps of every app, keyed by the app's agent id.
using StampLists = std::map<std::string, std::vector<std::int64_t>>;

// 24 hours.
inline constexpr std::int64_t kDayMilliseconds = 86'400'000;

// Whether `stamp` still counts at `now`.
bool stampCounts(std::int64_t stamp, std::int64_t now, std::int64_t window = kDayMilliseconds);

// How many stamps of one list, or of one app (none: 0), still count. Changes nothing.
std::int64_t countStamps(const std::vector<std::int64_t>& stamps, std::int64_t now,
                         std::int64_t window = kDayMilliseconds);
std::int64_t countStamps(const StampLists& lists, const std::string& agentId, std::int64_t now,
                         std::int64_t window = kDayMilliseconds);

// Keeps the stamps that still count, in order, and appends `now`.
void recordStamp(std::vector<std::int64_t>& stamps, std::int64_t now,
                 std::int64_t window = kDayMilliseconds);
void recordStamp(StampLists& lists, const std::string& agentId, std::int64_t now,
                 std::int64_t window = kDayMilliseconds);

// Milliseconds since 1970, halves away from zero.
std::int64_t wholeMilliseconds(std::chrono::system_clock::time_point time);
std::int64_t wholeMilliseconds(std::chrono::nanoseconds sinceEpoch);

}  // namespace orvell

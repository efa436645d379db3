/*
 * Decides in stampCounts whether a stamp lies in the rolling window; counting and pruning both go
 * through it, so a stamp that counts is also kept. The overloads taking an app id find that app's
 * list and hand it to the list versions. Nothing here reads a clock or takes a lock.
 */
#include "platform/state/StampCounter.hpp"

#include <algorithm>

namespace orvell {

bool stampCounts(std::int64_t stamp, std::int64_t now, std::int64_t window) {
    if (stamp >= now) {
        return true;
    }
    // now > stamp, so the distance fits an unsigned 64-bit number even for stamps near the ends
    // of the range (a damaged file's -2^63), where now - stamp itself would overflow.
    const std::uint64_t age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(stamp);
    // Checked before the cast, which would turn a negative window into a huge one.
    return window > 0 && age < static_cast<std::uint64_t>(window);
}

std::int64_t countStamps(const std::vector<std::int64_t>& stamps, std::int64_t now,
                         std::int64_t window) {
    return std::count_if(stamps.begin(), stamps.end(),
                         [&](std::int64_t stamp) { return stampCounts(stamp, now, window); });
}

std::int64_t countStamps(const StampLists& lists, const std::string& agentId, std::int64_t now,
                         std::int64_t window) {
    // Uses find, not [], so that counting adds no empty list.
    const auto it = lists.find(agentId);
    return it == lists.end() ? 0 : countStamps(it->second, now, window);
}

void recordStamp(std::vector<std::int64_t>& stamps, std::int64_t now, std::int64_t window) {
    std::erase_if(stamps, [&](std::int64_t stamp) { return !stampCounts(stamp, now, window); });
    stamps.push_back(now);
}

void recordStamp(StampLists& lists, const std::string& agentId, std::int64_t now,
                 std::int64_t window) {
    // The [] creates the list at an app's first stamp.
    recordStamp(lists[agentId], now, window);
}

std::int64_t wholeMilliseconds(std::chrono::nanoseconds sinceEpoch) {
    const std::int64_t ns = sinceEpoch.count();
    std::int64_t ms = ns / 1'000'000;
    // For -1,500,000 ns, ms is -1 and rest -500,000, which gives -2.
    const std::int64_t rest = ns % 1'000'000;  // same sign as ns
    if (rest >= 500'000) {
        ++ms;
    } else if (rest <= -500'000) {
        --ms;
    }
    return ms;
}

std::int64_t wholeMilliseconds(std::chrono::system_clock::time_point time) {
    return wholeMilliseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()));
}

}  // namespace orvell

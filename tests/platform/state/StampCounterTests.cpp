/*
 * Checks a rolling-window counter of millisecond timestamps at its edges, with fixed times in
 * place of a clock. A stamp counts while now - t is below the window, a day unless another is
 * passed, and recordStamp drops stamps that have aged out as it appends. The last test covers the
 * rounding of nanosecond readings to milliseconds.
 */
#include "platform/state/StampCounter.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvell {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(StampCounterTest, CountsStampsYoungerThanTheWindow) {
    struct Case {
        std::vector<std::int64_t> stamps;
        std::int64_t now;
        std::int64_t counted;
    };
    // The window's far edge is open: at 86'400'000 the stamp 0 is exactly a day old and drops out,
    // while 1 is a millisecond younger and still counts.
    const Case cases[] = {
        {{0, 1}, 86'399'999, 2},
        {{0, 1}, 86'400'000, 1},
        {{0, 1}, 86'400'001, 0},
        {{5'000}, 1'000, 1},  // later than now: the clock was set back
        // Stamps a damaged file may hold: no overflow of now - t either way.
        {{kMin}, kMax, 0},
        {{kMin}, 0, 0},
        {{kMax}, kMin, 1},
        {{kMin, kMax}, kMin, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(countStamps(c.stamps, c.now), c.counted);
    }
    EXPECT_EQ(countStamps({0, 3'599'999}, 3'600'000, 3'600'000), 1) << "an hourly window";
}

TEST(StampCounterTest, RecordingTrimsOnlyTheRecordingApp) {
    StampLists lists{{"a", {0, 1'000}}, {"b", {0}}};
    // In a, 0 is 86'400'500 ms old and goes, 1'000 is 86'399'500 ms old and stays.
    recordStamp(lists, "a", 86'400'500);
    EXPECT_EQ(lists["a"], (std::vector<std::int64_t>{1'000, 86'400'500}));
    EXPECT_EQ(lists["b"], (std::vector<std::int64_t>{0}));
    EXPECT_EQ(countStamps(lists, "a", 86'400'500), 2);
    EXPECT_EQ(countStamps(lists, "nobody", 0), 0);

    recordStamp(lists, "new", kMin);
    recordStamp(lists, "new", kMax);
    EXPECT_EQ(lists["new"], (std::vector<std::int64_t>{kMax}));
}

TEST(StampCounterTest, RoundsToWholeMillisecondsHalvesAwayFromZero) {
    using std::chrono::nanoseconds;
    // Negative halves go down, so -500'000 gives -1, not 0. The last value is too long for a
    // double to hold exactly.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 0},         {1'499'999, 1},   {1'500'000, 2},
        {2'500'000, 3}, {-1'499'999, -1}, {-1'500'000, -2},
        {-500'000, -1}, {499'999, 0},     {1'766'000'000'123'500'000, 1'766'000'000'124},
    };
    for (const auto& [ns, ms] : cases) {
        EXPECT_EQ(wholeMilliseconds(nanoseconds(ns)), ms) << ns;
    }
    EXPECT_EQ(wholeMilliseconds(std::chrono::system_clock::time_point(nanoseconds(2'500'000))), 3);
}

}  // namespace
}  // namespace orvell

/*
 * Checks the conversions between the message database's dates, which count from the start of 2001
 * UTC, and milliseconds since 1970. The tables sit on the borders where a unit changes, a value
 * overflows or a half is rounded.
 */
#include <gtest/gtest.h>

#include <limits>

#include "connectors/messages/AppleDate.hpp"

namespace orvell::messages {
namespace {

constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

TEST(AppleDateTest, MillisecondsFromDatabaseValues) {
    // From 1'000'000'000'000 up a value is read as nanoseconds, below that as seconds. So
    // 999'999'999'999 gives a far future date, while one more means 1'000 seconds after the epoch:
    // 978'307'200'000 + 1'000'000 = 978'308'200'000. Zero and negative values are no date.
    const std::pair<std::int64_t, std::optional<std::int64_t>> cases[] = {
        {least, std::nullopt},
        {-1, std::nullopt},
        {0, std::nullopt},
        {1, 978'307'201'000},
        {999'999'999'999, 1'000'978'307'199'000},
        {1'000'000'000'000, 978'308'200'000},
        {721'700'000'123'456'789, 1'700'007'200'123},
        {most, most / 1'000'000 + 978'307'200'000},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(AppleDate::millisecondsFromDatabaseValue(value), expected) << value;
    }
}

TEST(AppleDateTest, DatabaseValuesFromMillisecondsSaturate) {
    // Results are nanoseconds, and 9'223'372'036'854 milliseconds from 2001 is the last whole
    // count that fits in 64 bits; one more gives the limit. For the least input even subtracting
    // the epoch would overflow, so the limits must be handled before the arithmetic.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {978'307'200'000, 0},
        {978'307'200'001, 1'000'000},
        {1'700'007'200'123, 721'700'000'123'000'000},
        {0, -978'307'200'000'000'000},
        {most, most},
        {least, least},
        {9'223'372'036'854 + 978'307'200'000, 9'223'372'036'854'000'000},
        {9'223'372'036'855 + 978'307'200'000, most},
        {-9'223'372'036'855 + 978'307'200'000, least},
    };
    for (const auto& [milliseconds, expected] : cases) {
        EXPECT_EQ(AppleDate::databaseValueFromMilliseconds(milliseconds), expected) << milliseconds;
    }
}

TEST(AppleDateTest, MillisecondsOfAPointInTimeRoundHalvesAwayFromZero) {
    using std::chrono::microseconds;
    // Plain integer division would turn 1'500 into 1, and adding a half before rounding down would
    // turn -1'500 into -1.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {1'499, 1},
        {1'500, 2},
        {-1'499, -1},
        {-1'500, -2},
        {1'700'000'000'000'000, 1'700'000'000'000},
    };
    for (const auto& [micro, expected] : cases) {
        EXPECT_EQ(
            AppleDate::millisecondsOf(std::chrono::system_clock::time_point(microseconds(micro))),
            expected)
            << micro;
    }
}

}  // namespace
}  // namespace orvell::messages

/*
 * Checks the two calculations on a PhotoLocation: rounding to four decimals, and the great-circle
 * distance to another location. Rounded values are compared exactly, distances within a tolerance.
 * NaN must come out of both as NaN, while opposite points on the Earth must give a real distance.
 */
#include "kit/schemas/PhotoLocation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace orvell {
namespace {

TEST(PhotoLocationTest, RoundsToFourDecimalsHalvesAwayFromZero) {
    struct Case {
        double value;
        double rounded;
    };
    // 0.00025 is 2.5 ten-thousandths and must become 3; rounding halves to even would give 2. Each
    // value is also tried as a latitude, so -180 shows that rounded() does not clamp.
    const Case cases[] = {
        {37.33182, 37.3318},
        {-122.03118, -122.0312},
        {0.00005, 0.0001},
        {-0.00005, -0.0001},
        {0.00004999, 0},
        {89.99995, 90},
        {0.00025, 0.0003},
        {-0.00025, -0.0003},
        {-180, -180},
        {12.34565001, 12.3457},
        {0, 0},
    };
    for (const Case& c : cases) {
        const PhotoLocation a = PhotoLocation{c.value, 0}.rounded();
        const PhotoLocation b = PhotoLocation{0, c.value}.rounded();
        EXPECT_EQ(a.latitude, c.rounded) << c.value;
        EXPECT_EQ(a.longitude, 0);
        EXPECT_EQ(b.longitude, c.rounded) << c.value;
    }
    EXPECT_EQ((PhotoLocation{37.33182, -122.03118}.rounded()), (PhotoLocation{37.3318, -122.0312}));
    EXPECT_TRUE(std::isnan(PhotoLocation{std::nan(""), 1}.rounded().latitude));
}

TEST(PhotoLocationTest, HaversineKilometres) {
    // 12742 km is twice a radius of 6371, so half the circumference is about 20015.09 km and one
    // degree is a 180th of that, 111.1949 km.
    const double halfCircumference = 12742 * std::numbers::pi / 2;
    struct Case {
        PhotoLocation from;
        PhotoLocation to;
        double kilometres;
    };
    const Case cases[] = {
        {{0, 0}, {0, 0}, 0},
        {{51.5, -0.12}, {51.5, -0.12}, 0},
        {{0, 0}, {0, 1}, 111.19492664455873},
        {{0, 0}, {1, 0}, 111.19492664455873},
        {{0, 1}, {0, 0}, 111.19492664455873},
        {{0, 0}, {0, 180}, halfCircumference},
        {{90, 0}, {-90, 0}, halfCircumference},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(c.from.kilometres(c.to), c.kilometres)
            << c.from.latitude << "," << c.from.longitude << " to " << c.to.latitude << ","
            << c.to.longitude;
    }
    // Paris to London, a familiar figure.
    EXPECT_NEAR((PhotoLocation{48.8566, 2.3522}.kilometres({51.5074, -0.1278})), 343.5, 0.5);
}

// Rounding can push the haversine term a hair above 1 for points on opposite sides of the
// Earth; the distance must still be half the circumference, not NaN.
TEST(PhotoLocationTest, AntipodalPointsAreHalfTheCircumferenceAway) {
    const double halfCircumference = 12742 * std::numbers::pi / 2;
    EXPECT_DOUBLE_EQ((PhotoLocation{-87.5, -180}.kilometres({87.5, 0})), halfCircumference);
    for (int tenths = -900; tenths <= 900; tenths += 3) {
        const double latitude = tenths / 10.0;
        for (double longitude : {-180.0, -97.3, 0.0, 12.5, 179.9}) {
            const PhotoLocation here{latitude, longitude};
            // The longitude is not wrapped: 179.9 becomes 359.9, and the distance must still come
            // out right.
            const PhotoLocation opposite{-latitude, longitude + 180};
            const double d = here.kilometres(opposite);
            ASSERT_FALSE(std::isnan(d)) << latitude << "," << longitude;
            // The arcsine is steep near 1: an error of 1e-16 in the term moves the result by about
            // 0.0001 km, hence the metre of slack.
            EXPECT_NEAR(d, halfCircumference, 1e-3) << latitude << "," << longitude;
        }
    }
}

TEST(PhotoLocationTest, NotANumberStaysNotANumber) {
    // A cap at 1 can swallow a NaN: std::min(1.0, x) gives 1.0 when x is NaN.
    EXPECT_TRUE(std::isnan((PhotoLocation{std::nan(""), 0}.kilometres({0, 0}))));
}

}  // namespace
}  // namespace orvell

/*
 * Exercises PhotoEditRenderer by applying one edit at a time, or a small combination, to tiny
 * painted pictures and comparing pixels with values worked out by hand. Geometry comes first: crop
 * rectangles, then quarter turns followed by a crop. After that come exposure, contrast,
 * saturation, warmth and the named looks. The last test feeds in absurd numbers and asks just for
 * a result of at least one pixel.
 */
#include "connectors/photos/imaging/PhotoEditRenderer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/connectors/photos/imaging/PictureFixtures.hpp"

namespace orvell::photos {
namespace {

using testing::Pixel;
using Rect = PhotoEditRenderer::PixelRect;

// 40 × 30, mid grey with the top-left pixel red.
DecodedImage marked() {
    // A single marked corner is enough to tell the four orientations apart, since each quarter
    // turn moves it to a different corner.
    return testing::painted(40, 30, [](int x, int y) {
        return x == 0 && y == 0 ? Pixel{255, 0, 0} : Pixel{128, 128, 128};
    });
}

// Undoes the sRGB transfer curve, turning a byte into linear light from 0 to 1; 100 becomes about
// 0.127.
double linear(int value) {
    const double v = value / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

TEST(PhotoEditRendererTest, CropsToWholePixelsCountedFromTheTop) {
    struct Case {
        // Fractions of the picture, with y measured downwards. The far edge is rounded up and then
        // limited to the picture: 0.3335 × 1000 = 333.5 gives 334, while 0.5 + 0.5001 passes the
        // right edge and is cut back to 500 wide. An empty crop at (1, 1) moves back to the last
        // pixel, (999, 799).
        CropRect crop;
        std::int64_t width, height;
        Rect expected;
    };
    const Case cases[] = {
        {{0, 0, 0.5, 0.5}, 1000, 800, {0, 0, 500, 400}},       // the top-left quarter
        {{0, 0.5, 0.5, 0.5}, 1000, 800, {0, 400, 500, 400}},   // the bottom-left quarter
        {{0, 0, 0.3335, 1}, 1000, 800, {0, 0, 334, 800}},      // widened to whole pixels
        {{0.5, 0, 0.5001, 1}, 1000, 800, {500, 0, 500, 800}},  // cut at the picture's edge
        {{0.25, 0.1, 0.5, 0.25}, 1000, 800, {250, 80, 500, 200}},
        {{0.5, 0.5, 0, 0}, 1000, 800, {500, 400, 1, 1}},  // at least one pixel
        {{1, 1, 0, 0}, 1000, 800, {999, 799, 1, 1}},
        {{0, 0, 1, 1}, 1, 1, {0, 0, 1, 1}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(PhotoEditRenderer::cropRect(test.crop, test.width, test.height), test.expected)
            << test.crop.x << " " << test.crop.y << " " << test.crop.width << " "
            << test.crop.height;
    }
}

TEST(PhotoEditRendererTest, TurnsClockwiseAndCropsTheTurnedPicture) {
    struct Case {
        PhotoEdit edit;
        std::int64_t width, height;
        // Where the red corner must end up. In the last case the 90° turn gives 30 × 40 with red
        // at (29, 0); the crop then keeps 15 × 10 starting at x = 15, so red is at 29 − 15 = 14.
        // Cropping before turning would lose it.
        int redX, redY;
    };
    const Case cases[] = {
        {{}, 40, 30, 0, 0},
        {{.rotateDegrees = 90}, 30, 40, 29, 0},
        {{.rotateDegrees = 180}, 40, 30, 39, 29},
        {{.rotateDegrees = 270}, 30, 40, 0, 39},
        {{.rotateDegrees = 45}, 40, 30, 0, 0},  // not a turn
        {{.rotateDegrees = 90, .crop = CropRect{0.5, 0, 0.5, 0.25}}, 15, 10, 14, 0},
    };
    for (const Case& test : cases) {
        const DecodedImage result = PhotoEditRenderer::apply(marked(), test.edit);
        // Sizes are asserted before pixels are read, so that the coordinates below lie inside the
        // result.
        ASSERT_EQ(result.width(), test.width);
        ASSERT_EQ(result.height(), test.height);
        EXPECT_EQ(testing::pixelAt(result, test.redX, test.redY), (Pixel{255, 0, 0}));
        EXPECT_EQ(testing::pixelAt(result, test.width / 2, test.height / 2),
                  (Pixel{128, 128, 128}));
    }
}

TEST(PhotoEditRendererTest, ExposureScalesLinearLight) {
    // Each exposure step doubles or halves linear light. These values are dark enough that
    // doubling doesn't reach white, where clipping would spoil the ratio.
    const DecodedImage grey = testing::solid(4, 4, {100, 60, 30});
    const Pixel brighter = testing::pixelAt(PhotoEditRenderer::apply(grey, {.exposure = 1}), 1, 1);
    const Pixel darker = testing::pixelAt(PhotoEditRenderer::apply(grey, {.exposure = -1}), 1, 1);
    const Pixel source{100, 60, 30};
    for (int band = 0; band < 3; ++band) {
        // Results are rounded to whole bytes, so the ratio can't be exact, and the darkest band
        // strays furthest.
        EXPECT_NEAR(linear(brighter[band]) / linear(source[band]), 2.0, 0.06) << band;
        EXPECT_NEAR(linear(darker[band]) / linear(source[band]), 0.5, 0.03) << band;
    }
}

TEST(PhotoEditRendererTest, ColourControlsWorkOnSRGBValues) {
    struct Case {
        PhotoEdit edit;
        Pixel source;
        // For contrast 1.5, 191 is 0.749, and 0.249 × 1.5 + 0.5 = 0.8735, or 223. For saturation
        // 2, the luma of (140, 120, 120) is 124.25, so red becomes 124.25 + 2 × 15.75, about 156.
        Pixel expected;
    };
    const Case cases[] = {
        // (v − 0.5) × c + 0.5
        {{.contrast = 1.5}, {191, 64, 128}, {223, 32, 128}},
        {{.contrast = 0.5}, {255, 0, 128}, {191, 64, 128}},
        // Saturation mixes with the Rec. 709 luma: 0 is grey, 2 doubles the distance.
        {{.saturation = 0}, {200, 100, 50}, {118, 118, 118}},
        {{.saturation = 2}, {140, 120, 120}, {156, 116, 116}},
        {{.contrast = 1, .saturation = 1}, {12, 34, 56}, {12, 34, 56}},
    };
    for (const Case& test : cases) {
        const Pixel result = testing::pixelAt(
            PhotoEditRenderer::apply(testing::solid(2, 2, test.source), test.edit), 0, 0);
        for (int band = 0; band < 3; ++band) {
            EXPECT_NEAR(result[band], test.expected[band], 1) << band;
        }
    }
}

TEST(PhotoEditRendererTest, WarmthTintsGreyWarmerOrCooler) {
    const DecodedImage grey = testing::solid(2, 2, {128, 128, 128});
    const Pixel warm = testing::pixelAt(PhotoEditRenderer::apply(grey, {.warmth = 1}), 0, 0);
    const Pixel cool = testing::pixelAt(PhotoEditRenderer::apply(grey, {.warmth = -1}), 0, 0);
    const Pixel same = testing::pixelAt(PhotoEditRenderer::apply(grey, {.warmth = 0}), 0, 0);
    // The direction of the tint and a clear margin are checked, not exact colours.
    EXPECT_GT(warm[0], warm[2] + 10);
    EXPECT_GT(cool[2], cool[0] + 10);
    for (int band = 0; band < 3; ++band) {
        EXPECT_NEAR(same[band], 128, 1);
    }
}

TEST(PhotoEditRendererTest, LooksComeLastAndTheMonochromeOnesDropColour) {
    const DecodedImage colourful = testing::painted(6, 6, [](int x, int y) {
        return Pixel{40 * x, 200 - 30 * y, 90 + 10 * x};
    });
    // Runs through the enum's own table, so a newly listed look is tested automatically; a
    // monochrome one must also be added to the condition below.
    for (const auto& [filter, name] : JsonEnum<PhotoFilter>::cases) {
        const PhotoEdit edit{.saturation = 2, .filter = filter};
        const DecodedImage result = PhotoEditRenderer::apply(colourful, edit);
        ASSERT_EQ(result.width(), 6) << name;
        const bool monochrome = filter == PhotoFilter::mono || filter == PhotoFilter::noir ||
                                filter == PhotoFilter::tonal;
        bool allGrey = true;
        bool changed = false;
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 6; ++x) {
                const Pixel p = testing::pixelAt(result, x, y);
                allGrey = allGrey && p[0] == p[1] && p[1] == p[2];
                // The baseline has the same saturation but no look, so a difference can come from
                // the look alone. One differing pixel is enough, whereas allGrey needs equal
                // channels in all 36.
                changed = changed ||
                          p != testing::pixelAt(
                                   PhotoEditRenderer::apply(colourful, {.saturation = 2}), x, y);
            }
        }
        EXPECT_EQ(allGrey, monochrome) << name;
        EXPECT_TRUE(changed) << name;
    }
}

TEST(PhotoEditRendererTest, OddValuesNeverFail) {
    const double nan = std::nan("");
    const PhotoEdit edits[] = {
        {.crop = CropRect{nan, 0, 1, 1}},
        {.crop = CropRect{-5, -5, 20, 20}},
        {.exposure = nan, .contrast = 1e300, .saturation = -4, .warmth = 1e9},
        {.rotateDegrees = -90},
    };
    for (const PhotoEdit& edit : edits) {
        // A single pixel leaves a crop no room to shrink, and the 40 × 30 picture gives turns and
        // crops something to work on.
        for (const DecodedImage& image : {testing::solid(1, 1, {9, 9, 9}), marked()}) {
            const DecodedImage result = PhotoEditRenderer::apply(image, edit);
            EXPECT_GE(result.width(), 1);
            EXPECT_GE(result.height(), 1);
        }
    }
}

}  // namespace
}  // namespace orvell::photos

/*
 * Checks how a decoded picture becomes a JPEG that fits a byte limit. The encoder tries the given
 * qualities at one size, moves to a smaller size when none fits, and throws tooLarge when the
 * sizes run out. Sources pass through ImageThumbnails first, as recipes turned into decoded
 * pictures. Results are judged by the size reported, by decoding the bytes again and by looking
 * for metadata.
 */
#include "platform/image/JpegEncoder.hpp"

#include <gtest/gtest.h>

#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell {
namespace {

using testing::PictureRecipe;

// Decodes a recipe's picture, already scaled to the limit. Recipes have to be JPEG or PNG, since
// other formats are not allowed here and would throw.
DecodedImage picture(const PictureRecipe& recipe, std::int64_t maximumPixels = 1568) {
    ThumbnailOptions options;
    options.maximumPixels = maximumPixels;
    options.allowedFormats = {ImageFormat::jpeg, ImageFormat::png};
    return ImageThumbnails::fromBytes(testing::makePicture(recipe), options);
}

// Qualities stand in the order they are tried, best first. Tests that need another limit change
// one field on a copy.
const JpegSteps kMessageSteps{1568, {82, 70, 55, 40}, 1'048'576, 6};

TEST(JpegEncoderTest, NextLimitShrinksByAQuarterDownToSixtyFour) {
    // The next limit is three quarters, rounded down: 882 × 3 / 4 = 661.5 gives 661. Below the
    // floor the answer is 64 even for 40, and 64 gives 64 again, so a loop over these limits needs
    // an end of its own.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {1568, 1176}, {1176, 882}, {882, 661},
        {661, 495},   {495, 371},  {86, 64},  // 3 × 86 = 258: still a quarter off
        {85, 64},                             // 3 × 85 = 255: the floor
        {80, 64},     {64, 64},    {40, 64},
    };
    for (const auto& [limit, next] : cases) {
        EXPECT_EQ(JpegEncoder::nextLimit(limit), next) << limit;
    }
}

TEST(JpegEncoderTest, FitsTheFirstQualityAtTheFirstSizeWhenItCan) {
    struct Case {
        PictureRecipe recipe;
        std::int64_t width, height;
    };
    const Case cases[] = {
        {{".jpg", 4000, 3000}, 1568, 1176},
        {{".png", 40, 30}, 40, 30},  // never enlarged
        {{".png", 1, 1}, 1, 1},
    };
    for (const Case& test : cases) {
        const EncodedJpeg jpeg = JpegEncoder::encode(picture(test.recipe), kMessageSteps);
        EXPECT_EQ(jpeg.width, test.width);
        EXPECT_EQ(jpeg.height, test.height);
        // Decoding the bytes proves that the reported size is the one actually encoded.
        const testing::SampledPicture sampled = testing::samplePicture(jpeg.bytes);
        EXPECT_EQ(sampled.width, test.width);
        EXPECT_EQ(sampled.height, test.height);
        EXPECT_FALSE(testing::jpegHasMetadata(jpeg.bytes));
    }
}

TEST(JpegEncoderTest, FlattensTransparencyOnWhite) {
    const EncodedJpeg jpeg = JpegEncoder::encode(
        picture({".png", 100, 50, PictureRecipe::Fill::transparent}), kMessageSteps);
    ASSERT_EQ(jpeg.width, 100);
    const testing::SampledPicture sampled = testing::samplePicture(jpeg.bytes);
    // JPEG has no transparency, so see-through pixels must be blended with white before encoding;
    // otherwise whatever colour they hide would show.
    EXPECT_TRUE(testing::near(sampled.at(80, 40), {255, 255, 255}, 8));
    EXPECT_TRUE(testing::near(sampled.at(5, 5), {0, 0, 0}, 8));  // the opaque corner stays
}

TEST(JpegEncoderTest, StripsTheSourceMetadata) {
    const std::string source =
        testing::makePicture({".jpg", 64, 48, PictureRecipe::Fill::marked, 1, true});
    // Without metadata in the source, its absence from the result would prove nothing.
    ASSERT_TRUE(testing::jpegHasMetadata(source));
    const EncodedJpeg jpeg = JpegEncoder::encode(
        picture({".jpg", 64, 48, PictureRecipe::Fill::marked, 1, true}), kMessageSteps);
    EXPECT_FALSE(testing::jpegHasMetadata(jpeg.bytes));
}

// Random pixels at 1568 × 1176 take about 600 kB even at quality 40, and half that at the
// next size.
TEST(JpegEncoderTest, ShrinksWhenNoQualityFits) {
    const DecodedImage noise = picture({".png", 1568, 1176, PictureRecipe::Fill::noise});
    JpegSteps steps = kMessageSteps;
    // The limit lies between the two sizes: too small for the first at its lowest quality, enough
    // for the second.
    steps.maximumBytes = 500'000;
    const EncodedJpeg jpeg = JpegEncoder::encode(noise, steps);
    // The second limit is 1568 × 3 / 4 = 1176, and the height follows as 1176 × 1176 / 1568 = 882.
    EXPECT_EQ(jpeg.width, 1176);
    EXPECT_EQ(jpeg.height, 882);
    EXPECT_LE(jpeg.bytes.size(), 500'000u);
    EXPECT_EQ(testing::samplePicture(jpeg.bytes).width, 1176);
}

TEST(JpegEncoderTest, ALimitNothingMeetsIsTooLargeAfterEverySize) {
    JpegSteps steps = kMessageSteps;
    // A JPEG's headers and tables alone take more than this, so no quality or size can help.
    steps.maximumBytes = 100;
    EXPECT_THROW(
        {
            try {
                JpegEncoder::encode(picture({".jpg", 400, 300}), steps);
            } catch (const ImagingError& error) {
                // The kind is checked here and the error thrown on, because EXPECT_THROW sees only
                // the type.
                EXPECT_EQ(error.failure(), ImagingFailure::tooLarge);
                throw;
            }
        },
        ImagingError);
    // Without qualities there is nothing to try.
    steps = kMessageSteps;
    steps.qualities.clear();
    EXPECT_THROW(JpegEncoder::encode(picture({".jpg", 40, 30}), steps), ImagingError);
}

TEST(JpegEncoderTest, RedrawTurnsPixelsIntoOpaqueSRGB) {
    std::vector<std::uint8_t> rgb(4 * 2 * 3, 0);
    rgb[0] = 255;  // the top-left pixel red
    const DecodedImage image = DecodedImage::fromRGB(4, 2, rgb);
    const DecodedImage same = JpegEncoder::redraw(image, 10);
    EXPECT_EQ(same.width(), 4);
    // The limit of 10 is above both sides, so nothing is scaled and the pixels must match exactly;
    // no JPEG step lies between.
    EXPECT_EQ(same.rgb(), rgb);
    const DecodedImage half = JpegEncoder::redraw(image, 2);
    EXPECT_EQ(half.width(), 2);
    EXPECT_EQ(half.height(), 1);
    // The buffer must hold width × height × 3 bytes, here 24, so 23 is one short. A side of 0 is
    // refused even though its empty buffer has the matching length.
    EXPECT_THROW(DecodedImage::fromRGB(4, 2, std::vector<std::uint8_t>(23)), ImagingError);
    EXPECT_THROW(DecodedImage::fromRGB(0, 2, {}), ImagingError);
}

}  // namespace
}  // namespace orvell

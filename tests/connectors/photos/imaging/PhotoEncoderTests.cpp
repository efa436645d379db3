/*
 * Drives the photo encoder with pictures built in memory and checks how it trades quality and size
 * against a byte limit. Several tests pass a callback that records the size and quality of the
 * attempts, so they check the path taken as well as the final JPEG. The result is then read back
 * through separate test helpers, which confirm the real dimensions, the lack of metadata and the
 * colours.
 */
#include "connectors/photos/imaging/PhotoEncoder.hpp"

#include <gtest/gtest.h>

#include "connectors/photos/imaging/ImageMetadata.hpp"
#include "platform/image/ImageThumbnails.hpp"
#include "tests/connectors/photos/imaging/PictureFixtures.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

using orvell::testing::PictureRecipe;

// Goes through encoded bytes and the real decoder, unlike `testing::solid`, so noise and
// transparency reach the encoder as they would from a file. The limit of 4096 lies above the
// longest side used here, 400.
DecodedImage fromFile(const PictureRecipe& recipe) {
    ThumbnailOptions options;
    options.maximumPixels = 4096;
    options.allowedFormats = {ImageFormat::jpeg, ImageFormat::png};
    return ImageThumbnails::fromBytes(orvell::testing::makePicture(recipe), options);
}

TEST(PhotoEncoderTest, QualitiesFallFromTheFirstWithoutRepeats) {
    // 0.9 is not one of the usual steps, so it comes first and all four steps follow. 0.7 is a
    // step itself and must not appear twice. 0.3 lies below the lowest step, 0.4, so it stands
    // alone.
    const std::pair<double, std::vector<double>> cases[] = {
        {0.82, {0.82, 0.7, 0.55, 0.4}},
        {0.9, {0.9, 0.82, 0.7, 0.55, 0.4}},
        {0.7, {0.7, 0.55, 0.4}},
        {0.3, {0.3}},
    };
    for (const auto& [first, expected] : cases) {
        EXPECT_EQ(PhotoEncoder::qualities(first), expected) << first;
    }
}

TEST(PhotoEncoderTest, EncodesTheRedrawnSizeAtTheFirstQualityThatFits) {
    struct Case {
        DecodedImage source;
        std::int64_t maxPixels;
        double firstQuality;
        EncodingAttempt expected;
    };
    // The longer side is brought down to the limit and the other follows in proportion: 4032x3024
    // at 256 gives 3024 * 256 / 4032 = 192. Attempts report quality in whole percent, so 0.82 is
    // expected as 82.
    const Case cases[] = {
        // Within the limit: still redrawn, at the same size.
        {testing::solid(40, 30, {10, 200, 30}), 1568, 0.82, {40, 30, 82}},
        {testing::solid(4032, 3024, {90, 90, 90}), 256, 0.82, {256, 192, 82}},
        {testing::solid(300, 1000, {90, 90, 90}),
         100,
         PhotoEncoder::thumbnailQuality,
         {30, 100, 70}},
        {testing::solid(1, 1, {0, 0, 0}), 1568, 0.3, {1, 1, 30}},
    };
    for (const Case& test : cases) {
        std::vector<EncodingAttempt> attempts;
        const EncodedPhoto photo = PhotoEncoder::jpeg(
            test.source, test.maxPixels, PhotoEncoder::maximumBytes, test.firstQuality,
            [&](const EncodingAttempt& attempt) { attempts.push_back(attempt); });
        // Comparing the whole list also proves that no second attempt was made once the first one
        // fitted.
        EXPECT_EQ(attempts, std::vector<EncodingAttempt>{test.expected});
        EXPECT_EQ(photo.width, test.expected.width);
        EXPECT_EQ(photo.height, test.expected.height);
        const auto sampled = orvell::testing::samplePicture(photo.jpeg);
        EXPECT_EQ(sampled.width, test.expected.width);
        EXPECT_EQ(sampled.height, test.expected.height);
        EXPECT_TRUE(ImageMetadata::hasNoMetadata(photo.jpeg));
        EXPECT_FALSE(orvell::testing::jpegHasMetadata(photo.jpeg));
    }
}

TEST(PhotoEncoderTest, ShrinksForSixPassesDownToSixtyFourThenGivesUp) {
    const DecodedImage noise = fromFile({".png", 400, 300, PictureRecipe::Fill::noise});
    std::vector<EncodingAttempt> attempts;
    try {
        PhotoEncoder::jpeg(noise, 160, 10, 0.82,
                           [&](const EncodingAttempt& attempt) { attempts.push_back(attempt); });
        FAIL() << "encoded into 10 bytes";
    } catch (const PhotoEncodingError& error) {
        EXPECT_EQ(error.code(), PhotoEncodingErrorCode::tooLarge);
        EXPECT_STREQ(error.what(), "The photo stayed too large to send.");
    }
    // 160, 120, 90, 67, then the floor of 64 twice (4:3 sizes).
    const std::pair<std::int64_t, std::int64_t> sizes[] = {{160, 120}, {120, 90}, {90, 68},
                                                           {67, 50},   {64, 48},  {64, 48}};
    // Six sizes at four qualities make 24 attempts. This must stop the test on a mismatch, because
    // a longer list would make `i / 4` run past the end of `sizes`.
    ASSERT_EQ(attempts.size(), 24u);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        // All four qualities are tried at one size before the next smaller one. Attempt 13 has 13
        // / 4 = 3 and 13 % 4 = 1, so it is 67x50 at quality 70.
        EXPECT_EQ(attempts[i].width, sizes[i / 4].first) << i;
        EXPECT_EQ(attempts[i].height, sizes[i / 4].second) << i;
        EXPECT_EQ(attempts[i].quality, (std::array{82, 70, 55, 40}[i % 4])) << i;
    }
}

TEST(PhotoEncoderTest, SettlesOnALowerQualityOrSizeWhenTheFirstIsTooLarge) {
    const DecodedImage noise = fromFile({".png", 200, 200, PictureRecipe::Fill::noise});
    const EncodedPhoto best = PhotoEncoder::jpeg(noise, 200, PhotoEncoder::maximumBytes, 0.82);
    std::vector<EncodingAttempt> attempts;
    // The limit is one byte under what the first quality produced, so the same encoding cannot fit
    // again and a second attempt is forced.
    const EncodedPhoto fitted =
        PhotoEncoder::jpeg(noise, 200, best.jpeg.size() - 1, 0.82,
                           [&](const EncodingAttempt& attempt) { attempts.push_back(attempt); });
    ASSERT_GE(attempts.size(), 2u);
    EXPECT_EQ(attempts[1].quality, 70);
    EXPECT_LT(fitted.jpeg.size(), best.jpeg.size());
}

TEST(PhotoEncoderTest, TransparentPartsComeBackWhite) {
    const DecodedImage clear = fromFile({".png", 100, 60, PictureRecipe::Fill::transparent});
    const EncodedPhoto photo = PhotoEncoder::jpeg(clear, 1568, PhotoEncoder::maximumBytes, 0.82);
    const auto sampled = orvell::testing::samplePicture(photo.jpeg);
    // JPEG has no alpha channel, so clear pixels need a background colour. The black point checked
    // next shows that the drawn part survives, and the margin of 8 allows for lossy compression.
    EXPECT_TRUE(orvell::testing::near(sampled.at(80, 40), {255, 255, 255}, 8));
    EXPECT_TRUE(orvell::testing::near(sampled.at(5, 5), {0, 0, 0}, 8));
}

}  // namespace
}  // namespace orvell::photos

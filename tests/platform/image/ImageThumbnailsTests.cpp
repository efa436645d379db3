/*
 * Checks how encoded picture bytes, or an open descriptor, become a decoded picture whose longest
 * side stays within a limit. The tests make their pictures from recipes, decode them under the
 * limits set in the options, and judge the outcome by size, by colour or by the kind of
 * ImagingError. Where a position in the picture matters, the result is encoded as JPEG and
 * sampled, so those colours are compared with a tolerance. Refusals for format, content or size
 * share the failure unreadable, while a passed deadline gives timedOut.
 */
#include "platform/image/ImageThumbnails.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>

#include "platform/image/ImagingError.hpp"
#include "platform/image/JpegEncoder.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell {
namespace {

using testing::PictureRecipe;

// TIFF is left out although ImageFormat has it, so that the refusal test has a real picture of a
// format that is not allowed.
const std::vector<ImageFormat> kAllFormats = {
    ImageFormat::jpeg, ImageFormat::png, ImageFormat::heif, ImageFormat::webp, ImageFormat::gif};

// The limit is the longest side, not a count of pixels: 4000 × 3000 at 1568 comes out as 1568 ×
// 1176. The other limits keep their defaults until a test sets them on the result.
ThumbnailOptions options(std::int64_t maximumPixels,
                         std::vector<ImageFormat> formats = kAllFormats) {
    ThumbnailOptions result;
    result.maximumPixels = maximumPixels;
    result.allowedFormats = std::move(formats);
    return result;
}

// Runs the work and returns the kind of ImagingError it threw. An exception of another type passes
// through and fails the test by itself.
ImagingFailure failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const ImagingError& error) {
        return error.failure();
    }
    // The test has failed from here on, so the value returned below matters only to satisfy the
    // return type; it cannot turn a missing error into a pass.
    ADD_FAILURE() << "no ImagingError";
    return ImagingFailure::couldNotDraw;
}

// The longer side becomes the limit and the other follows in proportion: 3000 × 1568 / 4000 =
// 1176. A picture within the limit keeps its size, and a side never falls below 1, even for 0 × 0.
TEST(ImageThumbnailsTest, FittedSizesRoundHalvesAwayAndNeverEnlarge) {
    struct Case {
        std::int64_t width, height, limit;
        ImageThumbnails::Size expected;
    };
    const Case cases[] = {
        {4000, 3000, 1568, {1568, 1176}},
        {3000, 4000, 1568, {1176, 1568}},
        {40, 30, 1568, {40, 30}},
        {1568, 1568, 1568, {1568, 1568}},
        {3, 1, 2, {2, 1}},          // 0.6666 → 1 (0.5 rounds up), 2
        {10000, 1, 100, {100, 1}},  // never below one pixel
        {0, 0, 100, {1, 1}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(ImageThumbnails::fitted(test.width, test.height, test.limit), test.expected)
            << test.width << "x" << test.height << " at " << test.limit;
    }
}

TEST(ImageThumbnailsTest, EachAllowedFormatComesBackAtItsFittedSize) {
    struct Case {
        std::string suffix;
        int width, height;
        std::int64_t limit;
        std::int64_t expectedWidth, expectedHeight;
    };
    // Two rows need rounding up: 200 × 100 / 300 = 66.67 gives 67, and 2000 × 1568 / 3001 =
    // 1044.98 gives 1045. Cutting off the fraction would fail both.
    const Case cases[] = {
        {".jpg", 4000, 3000, 1568, 1568, 1176}, {".png", 40, 30, 1568, 40, 30},
        {".webp", 300, 200, 100, 100, 67},      {".gif", 64, 48, 32, 32, 24},
        {".heic", 64, 48, 1568, 64, 48},        {".jpg", 3001, 2000, 1568, 1568, 1045},
    };
    for (const Case& test : cases) {
        const std::string bytes =
            testing::makePicture(PictureRecipe{test.suffix, test.width, test.height});
        const DecodedImage image = ImageThumbnails::fromBytes(bytes, options(test.limit));
        EXPECT_EQ(image.width(), test.expectedWidth) << test.suffix;
        EXPECT_EQ(image.height(), test.expectedHeight) << test.suffix;
    }
}

// The red corner of the stored picture, shown with each EXIF orientation.
TEST(ImageThumbnailsTest, AppliesTheExifOrientation) {
    struct Case {
        int orientation;
        std::int64_t width, height;
        int redX, redY;  // a pixel inside where the stored top-left corner is shown
    };
    // The stored point (2, 2) moves with the turn. Half a turn takes it to (79 - 2, 39 - 2) = (77,
    // 37). A quarter turn swaps the sides, so clockwise it lands at (39 - 2, 2) = (37, 2) and
    // counterclockwise at (2, 79 - 2) = (2, 77).
    const Case cases[] = {
        {1, 80, 40, 2, 2},    // as stored
        {3, 80, 40, 77, 37},  // half a turn
        {6, 40, 80, 37, 2},   // a quarter turn clockwise: top left goes top right
        {8, 40, 80, 2, 77},   // a quarter turn counterclockwise: top left goes bottom left
    };
    for (const Case& test : cases) {
        const std::string bytes = testing::makePicture(
            PictureRecipe{".jpg", 80, 40, PictureRecipe::Fill::marked, test.orientation});
        const DecodedImage image = ImageThumbnails::fromBytes(bytes, options(1568));
        // The size is asserted, not just expected, because the sample positions below make sense
        // only in a picture of this size.
        ASSERT_EQ(image.width(), test.width) << test.orientation;
        ASSERT_EQ(image.height(), test.height) << test.orientation;
        // The limit of 1568 is above both sides, so encoding does not scale and the positions
        // still hold.
        const EncodedJpeg jpeg = JpegEncoder::encode(image, JpegSteps{1568, {95}});
        const testing::SampledPicture sampled = testing::samplePicture(jpeg.bytes);
        EXPECT_TRUE(testing::near(sampled.at(test.redX, test.redY), {255, 0, 0}))
            << "orientation " << test.orientation;
        // The centre must be grey, so a picture that is red all over cannot pass.
        EXPECT_TRUE(testing::near(
            sampled.at(static_cast<int>(test.width) / 2, static_cast<int>(test.height) / 2),
            {128, 128, 128}))
            << "orientation " << test.orientation;
    }
}

// A picture without a colour profile is sRGB already; its colours come back as they went in.
TEST(ImageThumbnailsTest, KeepsTheColoursOfAPictureWithoutAProfile) {
    const std::array<int, 3> colours[] = {{30, 130, 230}, {230, 40, 90}, {20, 200, 60}};
    for (const std::array<int, 3>& colour : colours) {
        std::vector<std::uint8_t> rgb;
        // With a single colour throughout, scaling from 64 to 32 only blends equal pixels. Any
        // shift must therefore come from the colour handling or from JPEG rounding, which the
        // tolerance of 4 allows for.
        for (int pixel = 0; pixel < 64 * 64; ++pixel) {
            rgb.insert(rgb.end(),
                       {static_cast<std::uint8_t>(colour[0]), static_cast<std::uint8_t>(colour[1]),
                        static_cast<std::uint8_t>(colour[2])});
        }
        const EncodedJpeg jpeg =
            JpegEncoder::encode(DecodedImage::fromRGB(64, 64, std::move(rgb)), JpegSteps{64, {95}});
        const DecodedImage image = ImageThumbnails::fromBytes(jpeg.bytes, options(32));
        const std::vector<std::uint8_t> shown = image.rgb();
        // Offset of the pixel at row 16, column 16 in rows of 32 pixels with three bytes each: (16
        // × 32 + 16) × 3 = 1584.
        const std::size_t centre = (16 * 32 + 16) * 3;
        for (int channel = 0; channel < 3; ++channel) {
            EXPECT_NEAR(shown[centre + channel], colour[channel], 4)
                << colour[0] << "," << colour[1] << "," << colour[2] << " channel " << channel;
        }
    }
}

TEST(ImageThumbnailsTest, RefusesWhatIsNotAnAllowedPicture) {
    const std::string png = testing::makePicture(PictureRecipe{".png", 20, 10});
    const std::string jpeg = testing::makePicture(PictureRecipe{".jpg", 20, 10});
    const std::string tiff = testing::makePicture(PictureRecipe{".tif", 20, 10});
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10">)"
                            R"(<rect width="20" height="10" fill="red"/></svg>)";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<ImageFormat> allowed;
    };
    // The last two rows start like real pictures. Forty bytes of a JPEG end before any pixel data,
    // and the first 60 bytes of a PNG include its whole header, which ends at byte 33, so the size
    // is known and only the decoding of the pixels can fail. A partly decoded picture must not be
    // returned.
    const Case cases[] = {
        {"an SVG", svg, kAllFormats},
        {"a PNG when only JPEG is allowed", png, {ImageFormat::jpeg}},
        {"a TIFF when it is not allowed", tiff, kAllFormats},
        {"nothing allowed", jpeg, {}},
        {"no bytes", "", kAllFormats},
        {"text", "just some words, not a picture", kAllFormats},
        {"a JPEG cut after its header", jpeg.substr(0, 40), kAllFormats},
        {"a PNG with its pixels garbled", png.substr(0, 60) + std::string(200, '\x5a'),
         kAllFormats},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(
            failureOf([&] { ImageThumbnails::fromBytes(test.bytes, options(64, test.allowed)); }),
            ImagingFailure::unreadable)
            << test.name;
    }
    // The same TIFF decodes once its format is listed, which proves that the list caused the
    // refusal above. Its width stays 20 because a limit of 64 does not enlarge.
    EXPECT_EQ(ImageThumbnails::fromBytes(tiff, options(64, {ImageFormat::tiff})).width(), 20);
}

TEST(ImageThumbnailsTest, RefusesPicturesOverThePixelLimitFromTheirHeader) {
    const std::string png = testing::makePicture(PictureRecipe{".png", 2000, 1000});
    ThumbnailOptions limited = options(100);
    // This limit counts the source's pixels, width times height: 2000 × 1000 = 2,000,000. The
    // bound is inclusive, so exactly that many pass and a limit one lower refuses the picture,
    // however small the thumbnail would be.
    limited.maximumSourcePixels = 2'000'000;
    EXPECT_EQ(ImageThumbnails::fromBytes(png, limited).width(), 100);
    limited.maximumSourcePixels = 1'999'999;
    EXPECT_EQ(failureOf([&] { ImageThumbnails::fromBytes(png, limited); }),
              ImagingFailure::unreadable);
}

TEST(ImageThumbnailsTest, FormatOfJudgesTheContentNotTheName) {
    EXPECT_EQ(ImageThumbnails::formatOf(testing::makePicture(PictureRecipe{".png", 4, 4})),
              ImageFormat::png);
    EXPECT_EQ(ImageThumbnails::formatOf(testing::makePicture(PictureRecipe{".heic", 16, 16})),
              ImageFormat::heif);
    // SVG is valid picture markup but none of the known formats, so it has no answer instead of a
    // nearest guess.
    EXPECT_EQ(ImageThumbnails::formatOf("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"),
              std::nullopt);
    EXPECT_EQ(ImageThumbnails::formatOf(""), std::nullopt);
}

TEST(ImageThumbnailsTest, ReadsARegularFileThroughItsDescriptorOnly) {
    testing::TemporaryFolder folder;
    const std::string bytes = testing::makePicture(PictureRecipe{".jpg", 300, 150});
    std::ofstream(folder / "photo.jpeg", std::ios::binary) << bytes;
    const int descriptor = ::open((folder / "photo.jpeg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    // An odd starting offset shows two things: the picture is read from the start of the file
    // wherever the offset stands, and the caller's offset is the same afterwards.
    ASSERT_EQ(::lseek(descriptor, 7, SEEK_SET), 7);
    EXPECT_EQ(ImageThumbnails::fromDescriptor(descriptor, options(100)).width(), 100);
    EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), 7);  // its offset left alone

    ThumbnailOptions small = options(100);
    // One byte less than the file's size, so the file is over the limit by the smallest possible
    // amount.
    small.maximumFileBytes = static_cast<std::int64_t>(bytes.size()) - 1;
    EXPECT_EQ(failureOf([&] { ImageThumbnails::fromDescriptor(descriptor, small); }),
              ImagingFailure::unreadable);
    ::close(descriptor);

    const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // These are a directory, a pipe and an invalid number. The pipe's write end stays open during
    // the loop, so a plain read from it would wait forever instead of reaching an end; the kind of
    // file has to be checked before reading.
    for (int notAFile : {directory, pipeEnds[0], -1}) {
        EXPECT_EQ(failureOf([&] { ImageThumbnails::fromDescriptor(notAFile, options(100)); }),
                  ImagingFailure::unreadable);
    }
    ::close(directory);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(ImageThumbnailsTest, StopsDecodingAtTheDeadline) {
    using namespace std::chrono_literals;
    // Noise hardly compresses, so the decoder has real work to do for all six million pixels.
    const std::string large =
        testing::makePicture(PictureRecipe{".png", 3000, 2000, PictureRecipe::Fill::noise});
    const auto now = std::chrono::steady_clock::now();
    // An empty expected failure means that the decoding must succeed.
    struct Case {
        const char* name;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::optional<ImagingFailure> expected;
    };
    const Case cases[] = {
        {"no deadline", std::nullopt, std::nullopt},
        {"a deadline far off", now + 600s, std::nullopt},
        {"a deadline already passed", now - 1ms, ImagingFailure::timedOut},
        // Six megapixels of noise take far longer than a millisecond to decode, however fast the
        // machine: the decoding is stopped (or its late result refused).
        {"a deadline passing while decoding", now + 1ms, ImagingFailure::timedOut},
    };
    for (const Case& test : cases) {
        ThumbnailOptions limited = options(256);
        limited.deadline = test.deadline;
        if (test.expected) {
            EXPECT_EQ(failureOf([&] { ImageThumbnails::fromBytes(large, limited); }),
                      *test.expected)
                << test.name;
        } else {
            EXPECT_EQ(ImageThumbnails::fromBytes(large, limited).width(), 256) << test.name;
        }
    }
}

}  // namespace
}  // namespace orvell

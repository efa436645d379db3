/*
 * Checks how still frames are taken from a video through an open descriptor. The fixture writes
 * generated videos into a temporary folder and opens them. A source is then built with the allowed
 * formats, codecs and limits and asked for frames by time, with separate deadlines for the
 * building and for each request. Generated frames grow brighter with their number, so a sampled
 * grey level tells which frame came back. Content the options do not allow gives unreadable, and a
 * passed deadline gives timedOut.
 */
#include "platform/image/VideoFrameSource.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/image/ImagingError.hpp"
#include "platform/image/JpegEncoder.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;

// Formats and codecs are comma-separated lists of names. The tolerance keeps its default here; the
// test that needs one sets it on a copy.
VideoFrameOptions movieOptions(std::int64_t maximumPixels = 1568) {
    return VideoFrameOptions{"mov,mp4,m4a,3gp,3g2,mj2", "h264,hevc,mpeg4", maximumPixels,
                             100'000'000};
}

// Computed anew at each call, so every step gets its own full minute and a slow earlier step takes
// nothing from the next.
VideoFrameSource::Deadline later() {
    return std::chrono::steady_clock::now() + 60s;
}

// Owns the folder and the descriptors opened through it. Sources only borrow a descriptor: several
// may read the same one, and it must still work after one of them is gone.
class VideoFrameSourceTest : public ::testing::Test {
protected:
    // The descriptor of a fresh video file.
    int video(const testing::VideoRecipe& recipe, const std::string& name = "clip.mp4") {
        testing::writeVideo(folder_ / name, recipe);
        return open(name);
    }
    int open(const std::string& name) {
        const int descriptor = ::open((folder_ / name).c_str(), O_RDONLY | O_CLOEXEC);
        // A fatal assertion cannot be used in a function that returns a value, so a failed open is
        // recorded and the test goes on with -1.
        EXPECT_GE(descriptor, 0);
        descriptors_.push_back(descriptor);
        return descriptor;
    }
    // The sources are locals of the test bodies, so they are gone before their descriptors are
    // closed here.
    ~VideoFrameSourceTest() override {
        for (int descriptor : descriptors_) {
            ::close(descriptor);
        }
    }

    // The limit of 4096 is above any frame used here, so positions in the sample equal positions
    // in the frame. The pass through JPEG shifts levels slightly, which the comparisons have to
    // allow for.
    static testing::SampledPicture sample(const DecodedImage& frame) {
        return testing::samplePicture(JpegEncoder::encode(frame, JpegSteps{4096, {95}}).bytes);
    }

    static ImagingFailure failureOf(const std::function<void()>& work) {
        try {
            work();
        } catch (const ImagingError& error) {
            return error.failure();
        }
        ADD_FAILURE() << "no ImagingError";
        return ImagingFailure::couldNotDraw;
    }

    testing::TemporaryFolder folder_;
    std::vector<int> descriptors_;
};

// The white corner of the stored frame, shown as the display matrix says.
TEST_F(VideoFrameSourceTest, TurnsFramesUprightByTheDisplayMatrix) {
    struct Case {
        int clockwise;
        std::int64_t width, height;
        int cornerX, cornerY;
    };
    // At 90 and 270 degrees the sides swap, so 64 × 32 is shown as 32 × 64. The points lie two or
    // three pixels inside the corner, such as x = 29 where the last column is 31.
    const Case cases[] = {
        {0, 64, 32, 3, 3},
        {90, 32, 64, 29, 3},  // a phone's portrait video: top left goes top right
        {180, 64, 32, 60, 29},
        {270, 32, 64, 3, 60},
    };
    for (const Case& test : cases) {
        VideoFrameSource source(video({64, 32, 25, 25, test.clockwise}), movieOptions(), later());
        const DecodedImage frame = source.frameNear(0.5, later());
        ASSERT_EQ(frame.width(), test.width) << test.clockwise;
        ASSERT_EQ(frame.height(), test.height) << test.clockwise;
        const testing::SampledPicture sampled = sample(frame);
        EXPECT_TRUE(testing::near(sampled.at(test.cornerX, test.cornerY), {255, 255, 255}, 30))
            << test.clockwise;
    }
}

TEST_F(VideoFrameSourceTest, TakesTheFrameAtTheTimeAskedOrTheLastOne) {
    VideoFrameSource source(video({64, 32, 25, 25}), movieOptions(), later());
    EXPECT_NEAR(source.durationSeconds(), 1.0, 0.05);
    // Frame i is grey at 16 + 8 × i (video levels): frame 12 at half a second.
    const auto levelAt = [&](double seconds) {
        // The point (40, 20) lies away from the white corner, and one channel is enough because
        // the frame is grey.
        return sample(source.frameNear(seconds, later())).at(40, 20)[0];
    };
    const int half = levelAt(0.5);
    const int start = levelAt(0.0);
    const int end = levelAt(30.0);  // past the end: the last frame
    // Video levels span 16 to 235, which is 219 steps, and are stretched to 0 to 255. Frame 12 has
    // level 112 and so shows as 96 × 255 / 219, about 111. Neighbouring frames differ by about 9.
    EXPECT_NEAR(half, (16 + 8 * 12 - 16) * 255 / 219, 12);
    EXPECT_LT(start, 10);
    EXPECT_NEAR(end, (16 + 8 * 24 - 16) * 255 / 219, 12);
}

TEST_F(VideoFrameSourceTest, TakesAFrameWithinTheToleranceBeforeTheTime) {
    // Frame i is grey at 16 + 8 × i (video levels, up to 235): later frames are brighter.
    const int descriptor = video({64, 32, 50, 25});
    // This source gives the reference levels for the bounds below.
    VideoFrameSource exact(descriptor, movieOptions(), later());
    const auto level = [&](VideoFrameSource& source, double seconds) {
        return sample(source.frameNear(seconds, later())).at(40, 20)[0];
    };
    struct Case {
        double seconds;
        double tolerance;
    };
    const Case cases[] = {{0.5, 0.5}, {1.0, 0.5}, {0.3, 0.05}, {0.9, 0.2}, {0.0, 0.5}};
    for (const Case& test : cases) {
        VideoFrameOptions tolerant = movieOptions();
        tolerant.toleranceSeconds = test.tolerance;
        // Built while the reference source is still in use on the same descriptor. Their reads
        // alternate, so neither may rely on the descriptor's shared offset.
        VideoFrameSource source(descriptor, tolerant, later());
        const int got = level(source, test.seconds);
        // The frame may be up to the tolerance early but not late: for 0.3 with 0.05 it must lie
        // between the frames at 0.25 and 0.3. The start is held at 0 for times smaller than the
        // tolerance. The margin of 2 covers compression and is well under the step between two
        // frames.
        EXPECT_GE(got, level(exact, std::max(0.0, test.seconds - test.tolerance)) - 2)
            << test.seconds << " ± " << test.tolerance;
        EXPECT_LE(got, level(exact, test.seconds) + 2) << test.seconds << " ± " << test.tolerance;
    }
    // If the frames all looked alike, the bounds above would hold for any of them.
    EXPECT_LT(level(exact, 0.2), level(exact, 0.5));  // the frames do differ
}

TEST_F(VideoFrameSourceTest, ScalesDownToTheLongestSideAllowed) {
    // The longest side goes from 96 to 48, and the other follows: 64 × 48 / 96 = 32.
    VideoFrameSource source(video({96, 64, 5, 25}), movieOptions(48), later());
    const DecodedImage frame = source.frameNear(0.5, later());
    EXPECT_EQ(frame.width(), 48);
    EXPECT_EQ(frame.height(), 32);
}

TEST_F(VideoFrameSourceTest, RefusesWhatTheOptionsDoNotAllow) {
    video({64, 32, 5, 25});
    video({64, 32, 5, 25, 0, "matroska"}, "clip.mkv");
    { std::ofstream(folder_ / "garbage.mp4") << std::string(5000, 'x'); }
    struct Case {
        const char* name;
        std::string file;
        VideoFrameOptions options;
    };
    VideoFrameOptions h264Only = movieOptions();
    h264Only.codecs = "h264";
    VideoFrameOptions noFormats = movieOptions();
    noFormats.formats = "";
    VideoFrameOptions fewPixels = movieOptions();
    // A frame has 64 × 32 = 2048 pixels, so this limit is exactly one too low.
    fewPixels.maximumSourcePixels = 64 * 32 - 1;
    const Case cases[] = {
        {"a container not allowed", "clip.mkv", movieOptions()},
        {"a codec not allowed", "clip.mp4", h264Only},
        {"no container allowed", "clip.mp4", noFormats},
        {"frames over the pixel limit", "clip.mp4", fewPixels},
        {"not a video", "garbage.mp4", movieOptions()},
    };
    for (const Case& test : cases) {
        const int descriptor = open(test.file);
        // Building the source and asking for a frame are both inside, so the refusal may come at
        // either step.
        EXPECT_EQ(failureOf([&] {
                      VideoFrameSource source(descriptor, test.options, later());
                      source.frameNear(0.5, later());
                  }),
                  ImagingFailure::unreadable)
            << test.name;
    }
    // An invalid descriptor must be refused by the constructor itself, as no frame is asked for.
    EXPECT_EQ(failureOf([&] { VideoFrameSource(-1, movieOptions(), later()); }),
              ImagingFailure::unreadable);
}

TEST_F(VideoFrameSourceTest, EndsByItsDeadline) {
    const int descriptor = video({64, 32, 5, 25});
    const auto past = std::chrono::steady_clock::now() - 1ms;
    EXPECT_EQ(failureOf([&] { VideoFrameSource(descriptor, movieOptions(), past); }),
              ImagingFailure::timedOut);
    VideoFrameSource source(descriptor, movieOptions(), later());
    // A late request fails alone; the source stays usable for the next one with time left.
    EXPECT_EQ(failureOf([&] { source.frameNear(0.5, past); }), ImagingFailure::timedOut);
    EXPECT_EQ(source.frameNear(0.5, later()).width(), 64);  // and works again after
}

TEST_F(VideoFrameSourceTest, LeavesTheDescriptorsOffsetAlone) {
    const int descriptor = video({64, 32, 5, 25});
    // With the offset away from 0, a source that read from the current position would miss the
    // first bytes of the file.
    ASSERT_EQ(::lseek(descriptor, 3, SEEK_SET), 3);
    VideoFrameSource source(descriptor, movieOptions(), later());
    source.frameNear(0.1, later());
    // Moving by 0 from the current position only reports the offset.
    EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), 3);
}

}  // namespace
}  // namespace orvell

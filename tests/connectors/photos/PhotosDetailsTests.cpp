#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "connectors/photos/standin/PhotoCatalog.hpp"
#include "connectors/photos/standin/PhotoMetadataReader.hpp"
#include "tests/connectors/photos/PhotosToolFixture.hpp"

namespace orvell::photos {
namespace {

using testing::distinctColour;
using testing::pictureOf;
using Code = ConnectorErrorCode;

// Frames and file information as a test scripts them; the rest from the stand-in library.
class ScriptedDetailsLibrary : public testing::ScriptedPhotoLibrary {
public:
    using ScriptedPhotoLibrary::ScriptedPhotoLibrary;

    std::optional<std::vector<VideoFrame>> frames;
    std::vector<std::pair<std::int64_t, std::int64_t>> frameRequests;  // count, maxPixels
    // Holds local asset identifiers, not the photo identifiers the tools take.
    std::set<std::string> withoutFileInfo;
    // Counts calls, not photos with camera data, so zero shows that the tool didn't even ask.
    int cameraCalls = 0;

    std::vector<VideoFrame> videoFrames(const std::string& asset, std::int64_t count,
                                        std::int64_t maxPixels) override {
        frameRequests.emplace_back(count, maxPixels);
        return frames ? *frames : ScriptedPhotoLibrary::videoFrames(asset, count, maxPixels);
    }
    std::optional<AssetFileInfo> fileInfo(const std::string& asset) override {
        if (withoutFileInfo.contains(asset)) {
            return std::nullopt;
        }
        return ScriptedPhotoLibrary::fileInfo(asset);
    }
    std::optional<CameraDetails> cameraDetails(const std::string& asset) override {
        ++cameraCalls;
        return ScriptedPhotoLibrary::cameraDetails(asset);
    }
};

using Fixture = testing::ToolFixture<ScriptedDetailsLibrary>;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The limit counts distinct identifiers: 21 different ones are refused, but once the last repeats
// the first, the same 21 entries name 20 photos and all 20 come back. An empty list is refused
// too, not answered with no photos.
TEST(PhotoDetailsTest, CountsDistinctIdentifiers) {
    Fixture f;
    std::vector<std::string> ids;
    for (int i = 0; i < 21; ++i) {
        ids.push_back(f.photoId(f.add(distinctColour(i))));
    }
    EXPECT_EQ(
        f.failure("get_photo_details", PhotoDetailsArguments{ids}),
        (ConnectorFailure{Code::invalidArgument, "Ask for details of up to 20 photos at a time."}));
    ids.back() = ids.front();
    EXPECT_EQ(f.success<PhotoDetailsResult>("get_photo_details", PhotoDetailsArguments{ids})
                  .photos.size(),
              20u);
    EXPECT_EQ(f.failure("get_photo_details", PhotoDetailsArguments{{}}),
              (ConnectorFailure{Code::invalidArgument, "Name at least one photo."}));
}

// One request mixes five identifiers. Photos and skipped both keep the order of the request, so
// photos 0, 1 and 2 are camera, edited and bare, while the unknown and the hidden one land in
// skipped with a reason and don't fail the call.
TEST(PhotoDetailsTest, TellsFilesAlbumsCameraAndContentAsTheRulesAllow) {
    Fixture f;
    standin::ExifToWrite exif;
    exif.make = "Maker";
    exif.model = "Model 1";
    exif.iso = 200;
    const std::string camera = f.add(distinctColour(1), [&](StandInAsset& a) {
        a.bytes = standin::withExif(a.bytes, exif);
        a.fileName = "IMG_0001.JPG";
    });
    const std::string edited = f.add(distinctColour(2), [](StandInAsset& a) {
        a.renderBytes = testing::flatJpeg(distinctColour(3));
        a.adjustmentData = std::vector<std::uint8_t>{1};
    });
    const std::string bare = f.add(distinctColour(4));
    const std::string hidden = f.add(distinctColour(5), [](StandInAsset& a) { a.hidden = true; });
    f.library->withoutFileInfo = {bare};
    const std::string album = f.builder.addAlbum("Trips");
    f.builder.addToAlbum(album, {camera});
    // The index is keyed by local identifier. An empty text is told as nullopt, but a face count
    // of 0 stays 0, which keeps "none found" apart from "not analysed". The bare photo gets no
    // entry, so its labels and faces are nullopt even where the rules allow content.
    f.index->set(PhotoContent{{"dog", "beach"}, "", 2}, camera);
    f.index->set(PhotoContent{{"receipt"}, "TOTAL 12", 0}, edited);

    const std::vector<std::string> ids = {f.photoId(camera), "nonsense", f.photoId(edited),
                                          f.photoId(hidden), f.photoId(bare)};
    PhotosRules open = testing::everythingRules();
    open.allowCameraDetails = true;
    open.allowContentSearch = true;
    PhotosRules closed = open;
    closed.allowCameraDetails = false;
    closed.allowContentSearch = false;

    struct Row {
        std::string name;
        std::vector<PhotosRules> rules;
        bool camera;
        bool content;
    };
    // Rule sets combine to the strictest: open alone grants both kinds of detail, but one refusal
    // beside it takes both away.
    const Row rows[] = {
        {"all allowed", {open}, true, true},
        {"one rule set denies", {open, closed}, false, false},
        {"denied", {closed}, false, false},
    };
    for (const Row& row : rows) {
        f.rules(row.rules);
        // The library outlives the rows, so calls counted while camera details are allowed would
        // otherwise break the zero check in the rows after.
        f.library->cameraCalls = 0;
        const auto result =
            f.success<PhotoDetailsResult>("get_photo_details", PhotoDetailsArguments{ids});
        EXPECT_EQ(result.skipped, (std::vector<SkippedPhoto>{
                                      {"nonsense", Code::notFound, "No such photo on this Mac."},
                                      {f.photoId(hidden), Code::hiddenByRules,
                                       "The user's rules keep this photo from this app."}}))
            << row.name;
        ASSERT_EQ(result.photos.size(), 3u) << row.name;
        const PhotoDetails& first = result.photos[0];
        const PhotoDetails& second = result.photos[1];
        const PhotoDetails& third = result.photos[2];
        EXPECT_EQ(first.photo.photoId, f.photoId(camera));
        EXPECT_EQ(first.fileName, "IMG_0001.JPG");
        EXPECT_EQ(first.fileType, "public.jpeg");
        EXPECT_FALSE(first.edited);
        EXPECT_EQ(first.albumNames, (std::vector<std::string>{"Trips", "Recently Added"}));
        EXPECT_TRUE(second.edited);
        EXPECT_EQ(second.albumNames, std::vector<std::string>{"Recently Added"});
        EXPECT_EQ(third.fileName, std::nullopt);  // the library knows nothing of its file
        EXPECT_EQ(third.fileType, std::nullopt);
        EXPECT_FALSE(third.edited);
        if (row.camera) {
            ASSERT_TRUE(first.camera.has_value()) << row.name;
            EXPECT_EQ(first.camera->make, "Maker");
            EXPECT_EQ(first.camera->iso, 200);
            EXPECT_EQ(second.camera, std::nullopt);  // no camera data in its file
        } else {
            // Zero calls shows that the rules are consulted before the library is read. An empty
            // result alone would also fit data that was read and then dropped.
            EXPECT_EQ(f.library->cameraCalls, 0) << row.name;
            EXPECT_EQ(first.camera, std::nullopt);
        }
        if (row.content) {
            EXPECT_EQ(first.labels, (std::vector<std::string>{"dog", "beach"}));
            EXPECT_EQ(first.text, std::nullopt);  // nothing was recognised
            EXPECT_EQ(first.faces, 2);
            EXPECT_EQ(second.text, "TOTAL 12");
            EXPECT_EQ(second.faces, 0);
        } else {
            EXPECT_EQ(first.labels, std::nullopt) << row.name;
            EXPECT_EQ(first.faces, std::nullopt);
            EXPECT_EQ(second.text, std::nullopt);
        }
        // Not analysed yet.
        EXPECT_EQ(third.labels, std::nullopt);
        EXPECT_EQ(third.faces, std::nullopt);
    }
}

struct VideoFixture : Fixture {
    std::string video;
    double duration = 0;

    // The base fixture is complete before this body runs, so its temporary folder, builder and
    // library can be used here.
    VideoFixture() {
        const std::filesystem::path clip = temporary / "clip.mp4";
        orvell::testing::VideoRecipe recipe;
        recipe.width = 64;
        recipe.height = 48;
        recipe.frames = 50;
        orvell::testing::writeVideo(clip, recipe);
        StandInAsset asset;
        asset.fileName = "clip.mp4";
        asset.bytes = slurp(clip);
        asset.creationDate = testing::kToolNow - testing::kToolDay;
        video = builder.addAsset(asset);
        // Read back from the library, not worked out from the recipe, so the expected frame times
        // rest on the length the library reports. at(0) throws if the library doesn't return the
        // asset.
        duration = library->assets({video}, true).at(0).duration;
    }
};

TEST(ViewVideoTest, DrawsTheFramesOfARealVideoOnOneSheet) {
    VideoFixture f;
    ASSERT_NEAR(f.duration, 2.0, 0.1);
    struct Row {
        std::optional<std::int64_t> frames;
        std::int64_t count;
        std::int64_t cell;
        std::int64_t sheetWidth;
        std::int64_t sheetHeight;
    };
    // A missing count means 9 frames, and a given one is held between 1 and 16, so 0 and -3 become
    // 1 and 40 becomes 16. The cell is 1024 divided by the number of columns, rounded down: 9
    // frames take 3 columns, 1024 / 3 gives 341, and the sheet is 3 × 341 = 1023 wide. Two frames
    // take 2 columns in one row, hence a height of 512.
    const Row rows[] = {
        {std::nullopt, 9, 341, 1023, 1023}, {0, 1, 1024, 1024, 1024}, {-3, 1, 1024, 1024, 1024},
        {40, 16, 256, 1024, 1024},          {2, 2, 512, 1024, 512},
    };
    for (const Row& row : rows) {
        f.library->frameRequests.clear();
        const auto result = f.success<ViewVideoResult>(
            "view_video", ViewVideoArguments{f.photoId(f.video), row.frames});
        EXPECT_EQ(f.library->frameRequests,
                  (std::vector<std::pair<std::int64_t, std::int64_t>>{{row.count, row.cell}}));
        EXPECT_EQ(result.photo.photoId, f.photoId(f.video));
        EXPECT_EQ(result.photo.mediaType, PhotoMediaType::video);
        ASSERT_EQ(result.frameSeconds.size(), static_cast<std::size_t>(row.count));
        // Each time is the middle of an equal slice of the clip, rounded to a tenth of a second.
        // For a clip of 2.0 seconds, 2 frames give 0.5 and 1.5; with 9 frames the first is 2.0 /
        // 18 = 0.111, told as 0.1.
        for (std::int64_t i = 0; i < row.count; ++i) {
            const double exact =
                (static_cast<double>(i) + 0.5) * f.duration / static_cast<double>(row.count);
            EXPECT_DOUBLE_EQ(result.frameSeconds[static_cast<std::size_t>(i)],
                             std::round(exact * 10) / 10);
        }
        EXPECT_EQ(result.image.width, row.sheetWidth);
        EXPECT_EQ(result.image.height, row.sheetHeight);
        // The first cell shows the first frame: the middle of its white top-left corner.
        const auto sheet = pictureOf(result.image);
        // The margin is a 64th of the cell in whole pixels, so 341 gives 5. The clip is 64 by 48,
        // so its picture is 0.75 as high as it is wide and sits centred between the margins. For a
        // 512 cell the inset is 8, inner 496, the picture 372 high, top 8 + 62 = 70, and the
        // sampled pixel x 70, y 116.
        const double inset = static_cast<double>(row.cell / 64);
        const double inner = static_cast<double>(row.cell) - 2 * inset;
        const double top = inset + (inner - inner * 0.75) / 2;
        const auto corner =
            sheet.at(static_cast<int>(inset + inner / 8), static_cast<int>(top + inner * 0.75 / 8));
        EXPECT_GT(corner[0], 150) << row.count;
    }
}

TEST(ViewVideoTest, RefusesWhatIsNotAVideoItMaySee) {
    VideoFixture f;
    const std::string still = f.add(distinctColour(1));
    const std::string live =
        f.add(distinctColour(2), [](StandInAsset& a) { a.subtypeMask = standin::kLivePhotoBit; });
    StandInAsset hiddenVideo;
    hiddenVideo.fileName = "hidden.mp4";
    hiddenVideo.bytes = slurp(f.temporary / "clip.mp4");
    hiddenVideo.hidden = true;
    const std::string hidden = f.builder.addAsset(hiddenVideo);
    const std::string notVideo = "That's a photo, not a video: use view_photos.";
    struct Row {
        std::string name;
        std::string photoId;
        ConnectorFailure expected;
    };
    // A live photo counts as a photo here. The hidden video is refused for the rules, not its
    // type, and an empty identifier gets the same answer as an unknown one.
    const Row rows[] = {
        {"a still", f.photoId(still), {Code::invalidArgument, notVideo}},
        {"a live photo", f.photoId(live), {Code::invalidArgument, notVideo}},
        {"a hidden video",
         f.photoId(hidden),
         {Code::hiddenByRules, "The user's rules keep this photo from this app."}},
        {"no identifier", "", {Code::notFound, "No such photo on this Mac."}},
        {"an unknown one", "photo_AAAA", {Code::notFound, "No such photo on this Mac."}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(f.failure("view_video", ViewVideoArguments{row.photoId, std::nullopt}),
                  row.expected)
            << row.name;
    }
    // This has to come before the cloud video is tried, as it speaks for the refusals above: none
    // of them got as far as asking for frames.
    EXPECT_TRUE(f.library->frameRequests.empty());

    // A video only in the cloud fails the call.
    StandInAsset cloud = hiddenVideo;
    // The copy would otherwise still be hidden and be refused by the rules, as in the table above,
    // before its missing file mattered.
    cloud.hidden = false;
    cloud.cloudOnly = true;
    const std::string cloudId = f.builder.addAsset(cloud);
    EXPECT_EQ(f.failure("view_video", ViewVideoArguments{f.photoId(cloudId), 4}),
              (ConnectorFailure{Code::notDownloaded, ConnectorError::kNotDownloadedMessage}));
}

TEST(ViewVideoTest, ShowsJustTheFramesTheLibraryGave) {
    VideoFixture f;
    // 4 × 3 pixels at 3 bytes each make the 36 bytes.
    const DecodedImage grey = DecodedImage::fromRGB(4, 3, std::vector<std::uint8_t>(36, 128));
    // Neither time falls on a tenth, so the rounding shows: 2.25 becomes 2.3, as the half goes up,
    // and 4.04 becomes 4.0.
    f.library->frames = std::vector<VideoFrame>{{grey, 2.25}, {grey, 4.04}};
    const auto result =
        f.success<ViewVideoResult>("view_video", ViewVideoArguments{f.photoId(f.video), 6});
    // The request is sized for the six frames asked for, in 3 columns of 341, but the sheet is
    // laid out for the two that came, in 2 columns of 512. The layout therefore depends on the
    // library's answer, not on the request.
    EXPECT_EQ(f.library->frameRequests,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{6, 341}}));
    EXPECT_EQ(result.frameSeconds, (std::vector<double>{2.3, 4.0}));
    EXPECT_EQ(result.image.width, 1024);  // a sheet of two cells
    EXPECT_EQ(result.image.height, 512);
}

}  // namespace
}  // namespace orvell::photos

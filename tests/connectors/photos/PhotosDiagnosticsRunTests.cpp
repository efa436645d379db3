#include <gtest/gtest.h>

#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/PhotosDiagnostics.hpp"
#include "connectors/photos/standin/PhotoMetadataReader.hpp"
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "tests/connectors/photos/ScriptedPhotoLibrary.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

using testing::ScriptedPhotoLibrary;

struct Diagnosed {
    // Members are built in this order and destroyed in reverse. The folder path needs temporary,
    // builder and library need the path, and the connector needs library and store, so moving one
    // above what it uses would read a member not yet built.
    orvell::testing::TemporaryFolder temporary;
    std::filesystem::path folder = temporary / "Photos Library";
    StandInPhotoLibraryBuilder builder{folder};
    std::shared_ptr<ScriptedPhotoLibrary> library =
        std::make_shared<ScriptedPhotoLibrary>(std::make_shared<StandInPhotoLibrary>(folder));
    std::shared_ptr<PhotosStateStore> store = std::make_shared<PhotosStateStore>(std::nullopt);
    PhotosConnector connector{PhotosConnectorParts{library, store, nullptr, {}, {}}};
    SystemVersion system{"Debian GNU/Linux 12 (bookworm)", "12.0.0"};

    // A false withConnector passes a null pointer, and the new-photos check is then left out of
    // the list.
    std::vector<DiagnosticCheck> run(std::optional<ContentIndexProgress> index = std::nullopt,
                                     bool withConnector = true) {
        return PhotosDiagnostics::run(*library, index, withConnector ? &connector : nullptr,
                                      system);
    }
};

std::vector<std::string> idsOf(const std::vector<DiagnosticCheck>& checks) {
    std::vector<std::string> ids;
    for (const DiagnosticCheck& check : checks) {
        ids.push_back(check.id);
    }
    return ids;
}

// The reference points into the list, so the list must outlive it. An identifier that isn't there
// throws, which fails the test at once.
const DiagnosticCheck& named(const std::vector<DiagnosticCheck>& checks, const std::string& id) {
    for (const DiagnosticCheck& check : checks) {
        if (check.id == id) {
            return check;
        }
    }
    throw std::runtime_error("no check " + id);
}

// Progress and connector are both given, yet neither adds a check once access is denied.
TEST(PhotosDiagnosticsRunTest, StopsAfterAccessWhenItIsNotGiven) {
    Diagnosed d;
    d.library->access = PhotosAuthorization::denied;
    const auto checks = d.run(ContentIndexProgress{1, 2});
    EXPECT_EQ(idsOf(checks), (std::vector<std::string>{"macos", "authorization"}));
    EXPECT_TRUE(checks[0].passed);
    EXPECT_FALSE(checks[1].passed);
    EXPECT_EQ(checks[1].detail, "Turned off in System Settings › Privacy & Security › Photos.");
}

TEST(PhotosDiagnosticsRunTest, AnEmptyLibraryHasNothingToTry) {
    Diagnosed d;
    d.library->access = PhotosAuthorization::limited;
    const auto checks = d.run(ContentIndexProgress{0, 0});
    // The metadata check is missing because no image could be made, but the failed image check
    // doesn't stop the ones after it.
    EXPECT_EQ(idsOf(checks),
              (std::vector<std::string>{"macos", "authorization", "library", "albums", "image",
                                        "content-index", "new-photos"}));
    EXPECT_TRUE(named(checks, "authorization").passed);
    EXPECT_EQ(named(checks, "library").detail, "0 photos and videos");
    EXPECT_EQ(named(checks, "albums").detail, "8 albums");
    EXPECT_FALSE(named(checks, "image").passed);
    EXPECT_EQ(named(checks, "image").detail, "The library is empty, so there's nothing to try.");
    // With no photos to look at, 0 of 0 is told as 100%, so the share can't come from a plain
    // division.
    EXPECT_EQ(named(checks, "content-index").detail,
              "0 of 0 photos looked at (100%). It works while the Mac is plugged in and idle.");
    EXPECT_FALSE(named(checks, "new-photos").passed);
    EXPECT_EQ(named(checks, "new-photos").detail, "Not started yet.");
}

TEST(PhotosDiagnosticsRunTest, MakesACleanImageOfTheNewestPhoto) {
    Diagnosed d;
    standin::ExifToWrite exif;
    exif.make = "Maker";
    exif.place = PhotoLocation{48.0, 2.0};
    orvell::testing::PictureRecipe recipe;
    recipe.width = 4032;
    recipe.height = 3024;
    StandInAsset asset;
    asset.bytes = standin::withExif(orvell::testing::makePicture(recipe), exif);
    asset.fileName = "big.jpg";
    d.builder.addAsset(asset);
    // Without this scan the new-photos check would fail with "Not started yet." A first scan
    // raises nothing, hence 0 waiting below.
    d.connector.scanForNewPhotos();  // starts tracking
    const auto checks = d.run(ContentIndexProgress{1, 3});
    // 4032 by 3024 shrinks by a factor of 15.75 to 256 by 192. The size in KB is left open, as it
    // depends on the encoder.
    const std::string& image = *named(checks, "image").detail;
    EXPECT_TRUE(image.starts_with("The newest photo as a 256\u00d7192 JPEG, ")) << image;
    EXPECT_TRUE(image.ends_with(" KB"));
    // The source file carries a maker and a place, so a pass here speaks of the image made from
    // it, not of the source.
    EXPECT_TRUE(named(checks, "metadata").passed);
    EXPECT_EQ(named(checks, "metadata").detail, std::nullopt);
    EXPECT_EQ(named(checks, "content-index").detail,
              "1 of 3 photos looked at (33%). It works while the Mac is plugged in and idle.");
    EXPECT_TRUE(named(checks, "new-photos").passed);
    EXPECT_EQ(named(checks, "new-photos").detail, "0 waiting for Orvell");
    // Two thirds is 66.67%, and 26 characters end at the tens digit, so both 66 and 67 would
    // match.
    EXPECT_EQ(named(d.run(ContentIndexProgress{2, 3}), "content-index").detail->substr(0, 26),
              "2 of 3 photos looked at (6");
}

TEST(PhotosDiagnosticsRunTest, ACloudOnlyPhotoFailsTheImage) {
    Diagnosed d;
    orvell::testing::PictureRecipe recipe;
    recipe.width = 8;
    recipe.height = 8;
    StandInAsset asset;
    asset.bytes = orvell::testing::makePicture(recipe);
    asset.fileName = "cloud.jpg";
    asset.cloudOnly = true;
    d.builder.addAsset(asset);
    const auto checks = d.run(std::nullopt, false);
    EXPECT_FALSE(named(checks, "image").passed);
    EXPECT_EQ(named(checks, "image").detail,
              "That photo is only in iCloud and couldn't be downloaded to the Mac just now.");
    // No progress and no connector were passed, and the metadata check is dropped when the image
    // fails, so nothing follows it.
    EXPECT_EQ(idsOf(checks).back(), "image");
}

}  // namespace
}  // namespace orvell::photos

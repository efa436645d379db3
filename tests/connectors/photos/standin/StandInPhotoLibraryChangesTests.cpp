#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "connectors/photos/imaging/PhotoEncoder.hpp"
#include "connectors/photos/standin/PhotoCatalog.hpp"
#include "connectors/photos/standin/PhotoMetadataReader.hpp"
#include "connectors/photos/standin/StandInChangeSeams.hpp"
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "tests/connectors/photos/imaging/PictureFixtures.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

namespace fs = std::filesystem;
using testing::Pixel;

// 40 × 30, grey with a red top-left corner pixel block.
std::string markedJpeg() {
    // The mark sits in one corner and the sides differ in length, so a turned picture can be told
    // from an unturned one by its size and by where the red went.
    const DecodedImage picture = testing::painted(40, 30, [](int x, int y) {
        return x < 4 && y < 4 ? Pixel{255, 0, 0} : Pixel{128, 128, 128};
    });
    return PhotoEncoder::jpeg(picture, 100, PhotoEncoder::maximumBytes, 0.9).jpeg;
}

// Copies the file unchanged in binary mode. A file that can't be opened gives an empty string
// rather than an error, so a comparison with real bytes then fails.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Counts the regular files directly inside the folder, not those in subfolders. Passing an error
// code makes a folder that can't be opened count as 0 instead of throwing.
std::size_t filesIn(const fs::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs the call and hands back the library error it threw, or nothing if it returned normally.
// Other exception types pass through and fail the test, so a match means the library reported
// exactly that error.
template <class Call>
std::optional<PhotoLibraryError> failureOf(Call&& call) {
    try {
        call();
    } catch (const PhotoLibraryError& error) {
        return error;
    }
    return std::nullopt;
}

class StandInChangesTest : public ::testing::Test {
protected:
    // The members are built in the order they are declared: the folder, the builder inside it,
    // then the library on the builder's folder. They go in the reverse order, so the folder
    // outlives both of its users.
    StandInChangesTest() : builder(folder / "Photos Library"), library(builder.folder()) {
        StandInAsset asset;
        asset.bytes = markedJpeg();
        asset.fileName = "IMG_0001.JPG";
        asset.creationDate = 1'000'000;
        first = builder.addAsset(asset);
        // The second photo reuses the first one's bytes; the name and date differ. The album gets
        // just the first photo, which leaves the second free for tests that add members.
        asset.fileName = "IMG_0002.JPG";
        asset.creationDate = 2'000'000;
        second = builder.addAsset(asset);
        album = builder.addAlbum("Trip");
        builder.addToAlbum(album, {first});
    }
    ~StandInChangesTest() override {
        // A test's hook may hold references to that test's local variables, which are gone by now.
        // Leaving it set would let the next test call into them.
        standin::setChangeConfirmation({});
        standin::setBeforeCommitHook({});
    }

    // Looks up one photo and records a failure unless exactly one is found. It returns a value, so
    // it can't use an ASSERT; the blank asset lets the test go on without calling front() on an
    // empty list. Hidden photos are found here too, though the default query leaves them out.
    LibraryAsset asset(const std::string& id) {
        const auto found = library.assets({id}, true);
        EXPECT_EQ(found.size(), 1u) << id;
        return found.empty() ? LibraryAsset{} : found.front();
    }
    // Searches the current album list by identifier, not by title, so it follows an album through
    // a rename and gives nothing once the album is deleted.
    std::optional<LibraryAlbum> albumNamed(const std::string& id) {
        for (const LibraryAlbum& each : library.albums()) {
            if (each.localIdentifier == id) {
                return each;
            }
        }
        return std::nullopt;
    }
    fs::path originals() const { return builder.folder() / "originals"; }
    fs::path renders() const { return builder.folder() / "renders"; }

    orvell::testing::TemporaryFolder folder;
    StandInPhotoLibraryBuilder builder;
    StandInPhotoLibrary library;
    std::string first, second, album;
};

TEST_F(StandInChangesTest, AlbumsAreMadeFilledRenamedAndDeleted) {
    const std::string made = library.createAlbum("New");
    ASSERT_TRUE(albumNamed(made));
    EXPECT_EQ(albumNamed(made)->title, "New");

    // add leaves out identifiers that name nothing; remove refuses them and changes nothing.
    library.add({first, second, "nothing/L0/001"}, made);
    EXPECT_EQ(library.memberIdentifiers(made), (std::set<std::string>{first, second}));
    EXPECT_EQ(failureOf([&] {
                  library.remove({first, "nothing/L0/001"}, made);
              }),
              PhotoLibraryError::notFound());
    EXPECT_EQ(library.memberIdentifiers(made).size(), 2u);
    // Naming the same member twice is one removal, not a second one that fails because the photo
    // has already left.
    library.remove({second, second}, made);
    EXPECT_EQ(library.memberIdentifiers(made), std::set<std::string>{first});

    library.renameAlbum(made, "Renamed");
    EXPECT_EQ(albumNamed(made)->title, "Renamed");
    library.deleteAlbum(made);
    EXPECT_FALSE(albumNamed(made));

    // These calls run after the album was deleted, so its identifier is well formed but names
    // nothing any more.
    const std::function<void()> unknownAlbum[] = {
        [&] { library.add({first}, made); },
        [&] { library.remove({first}, made); },
        [&] { library.renameAlbum(made, "x"); },
        [&] { library.deleteAlbum(made); },
        [&] { library.saveImage(markedJpeg(), std::nullopt, made); },
    };
    // Saving writes a file as well as a row. The count shows that a save into an unknown album
    // leaves no picture behind.
    const std::size_t before = filesIn(originals());
    for (const auto& call : unknownAlbum) {
        EXPECT_EQ(failureOf(call), PhotoLibraryError::notFound());
    }
    EXPECT_EQ(filesIn(originals()), before);  // saveImage made nothing

    // Smart albums give no change request: adding and renaming do nothing; deleting fails.
    const std::string favourites = StandInPhotoLibrary::smartAlbumIdentifier(203);
    library.renameAlbum(favourites, "Mine");
    library.add({second}, favourites);
    EXPECT_EQ(albumNamed(favourites)->title, "Favorites");
    EXPECT_EQ(failureOf([&] { library.deleteAlbum(favourites); }),
              PhotoLibraryError::failed("That album can't be deleted."));
}

TEST_F(StandInChangesTest, FlagsChangeEveryNamedAssetOrNone) {
    // One unknown identifier refuses the whole change, so the known photo beside it must keep its
    // old flag.
    EXPECT_EQ(failureOf([&] {
                  library.setFavorite({first, "nothing/L0/001"}, true);
              }),
              PhotoLibraryError::notFound());
    EXPECT_FALSE(asset(first).isFavorite);
    library.setFavorite({first, first}, true);  // counted once
    EXPECT_TRUE(asset(first).isFavorite);
    EXPECT_FALSE(asset(second).isFavorite);

    library.setHidden({second}, true);
    EXPECT_TRUE(asset(second).isHidden);
    // The default query leaves hidden photos out of its total, so hiding one of two gives 1 and
    // showing it again gives 2.
    EXPECT_EQ(library.assets(LibraryQuery{}, {0, 10}).total, 1);
    library.setHidden({second}, false);
    EXPECT_EQ(library.assets(LibraryQuery{}, {0, 10}).total, 2);
}

TEST_F(StandInChangesTest, SetInfoSetsDateAndPlaceAndAPlaceWinsOverClearing) {
    // Asks for a new place and for clearing the place at once; the new place must win. The date
    // and coordinates are exact in binary, so they can be compared without a tolerance.
    library.setInfo(first, 1'234'567.5, PhotoLocation{48.5, 2.25}, true);
    EXPECT_EQ(asset(first).creationDate, 1'234'567.5);
    EXPECT_EQ(asset(first).location, (PhotoLocation{48.5, 2.25}));
    library.setInfo(first, std::nullopt, std::nullopt, false);  // nothing to change
    EXPECT_EQ(asset(first).location, (PhotoLocation{48.5, 2.25}));
    // Clearing touches the place alone: the date set earlier has to survive, which the check after
    // it confirms.
    library.setInfo(first, std::nullopt, std::nullopt, true);
    EXPECT_FALSE(asset(first).location);
    EXPECT_EQ(asset(first).creationDate, 1'234'567.5);
    EXPECT_EQ(failureOf([&] { library.setInfo("nothing/L0/001", 1, std::nullopt, false); }),
              PhotoLibraryError::notFound());
}

TEST_F(StandInChangesTest, DeletedPhotosMoveToRecentlyDeletedUnlessThePersonSaysNo) {
    std::vector<std::pair<standin::ConfirmedChange, std::size_t>> asked;
    // Answers no to each request and records what was asked, so the test can check both the
    // refusal and the number of items the person would be told about.
    standin::setChangeConfirmation([&](standin::ConfirmedChange change, std::size_t count) {
        asked.emplace_back(change, count);
        return false;
    });
    const auto refused = failureOf([&] { library.deleteAssets({first, second}); });
    ASSERT_EQ(refused, PhotoLibraryError::declined());
    EXPECT_STREQ(refused->what(), "The user said no on their Mac.");
    EXPECT_EQ(failureOf([&] { library.deleteAlbum(album); }), PhotoLibraryError::declined());
    EXPECT_EQ(asked.size(), 2u);
    // Two photos in one call make one question with a count of 2, not two questions.
    EXPECT_EQ(asked[0], std::make_pair(standin::ConfirmedChange::deleteAssets, std::size_t{2}));
    EXPECT_EQ(library.assets(LibraryQuery{}, {0, 10}).total, 2);
    EXPECT_TRUE(albumNamed(album));

    // With no confirmation set, the deletion goes ahead, so what follows sees its real effect.
    standin::setChangeConfirmation({});
    library.deleteAssets({first});
    EXPECT_TRUE(library.assets({first}, true).empty());
    EXPECT_EQ(library.assets(LibraryQuery{}, {0, 10}).total, 1);
    // The deleted photo also leaves the album that held it, though the album itself stays.
    EXPECT_EQ(library.memberIdentifiers(album), std::set<std::string>{});
    // The file is moved rather than erased: of two originals, one stays here and one turns up in
    // the recently deleted folder.
    EXPECT_EQ(filesIn(originals()), 1u);
    EXPECT_EQ(filesIn(builder.folder() / "Recently Deleted"), 1u);
    // A photo in the recently deleted folder counts as unknown to later changes.
    EXPECT_EQ(failureOf([&] { library.setFavorite({first}, true); }),
              PhotoLibraryError::notFound());
}

TEST_F(StandInChangesTest, SavedImagesKeepTheirBytesAndReadSizeAndCameraFromTheHeader) {
    standin::ExifToWrite exif;
    exif.make = "Maker";
    exif.model = "Model";
    // Orientation 6 means the stored picture must be turned a quarter to stand upright, so the 40
    // × 30 pixels are reported as 30 wide and 40 high.
    exif.orientation = 6;
    const std::string bytes = standin::withExif(markedJpeg(), exif);

    const double before = nowSeconds();
    const std::string saved = library.saveImage(bytes, std::nullopt, album);
    const LibraryAsset made = asset(saved);
    // Without a date of its own the photo takes the time of saving. A second of slack on either
    // side allows for rounding.
    EXPECT_GE(*made.creationDate, before - 1);
    EXPECT_LE(*made.creationDate, nowSeconds() + 1);
    EXPECT_EQ(made.pixelWidth, 30);  // upright
    EXPECT_EQ(made.pixelHeight, 40);
    EXPECT_EQ(library.cameraDetails(saved)->make, "Maker");
    EXPECT_TRUE(library.memberIdentifiers(album).contains(saved));
    // The file is named after the part of the identifier before its first slash, not after the
    // whole identifier.
    const std::string stem = saved.substr(0, saved.find('/'));
    const fs::path file = originals() / (stem + ".jpg");
    // Equal bytes show the picture was stored as given, EXIF included, and not encoded again.
    EXPECT_EQ(readFile(file), bytes);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // others nothing.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const std::string dated = library.saveImage(markedJpeg(), 86'400.0, std::nullopt);
    EXPECT_EQ(asset(dated).creationDate, 86'400.0);

    // Counted again because the two saves above added files; the unreadable image must add none.
    const std::size_t files = filesIn(originals());
    EXPECT_EQ(failureOf([&] { library.saveImage("not a picture", std::nullopt, std::nullopt); }),
              PhotoLibraryError::failed("Photos couldn't read that image."));
    EXPECT_EQ(filesIn(originals()), files);
}

TEST_F(StandInChangesTest, AChangeThatFailsBeforeItsCommitLeavesCatalogAndFilesAsTheyWere) {
    // Throws at the last moment before a commit, when files may already have been written or
    // moved. The hook stays set for the save, the deletion and the edit below, so each has to undo
    // its own work.
    standin::setBeforeCommitHook([] { throw standin::CatalogError("interrupted"); });
    const std::size_t originalsBefore = filesIn(originals());
    // An abandoned change must not show in the history, so the token has to be the same
    // afterwards.
    const auto token = library.currentChangeToken();

    EXPECT_EQ(failureOf([&] { library.saveImage(markedJpeg(), std::nullopt, std::nullopt); }),
              PhotoLibraryError::failed("The photo library couldn't be changed."));
    EXPECT_EQ(library.assets(LibraryQuery{}, {0, 10}).total, 2);
    EXPECT_EQ(filesIn(originals()), originalsBefore);
    EXPECT_EQ(library.currentChangeToken(), token);

    EXPECT_TRUE(failureOf([&] { library.deleteAssets({first}); }));
    // The original is back in its folder, so the photo the catalog still lists has its file.
    EXPECT_EQ(filesIn(originals()), originalsBefore);
    EXPECT_EQ(asset(first).localIdentifier, first);

    EXPECT_TRUE(failureOf([&] { library.edit(first, {.rotateDegrees = 90}); }));
    // No render is left over, and the width of 40 shows that the turned size never reached the
    // catalog.
    EXPECT_EQ(filesIn(renders()), 0u);
    EXPECT_EQ(asset(first).pixelWidth, 40);
    EXPECT_FALSE(library.fileInfo(first)->edited);
}

TEST_F(StandInChangesTest, EditsRenderOnTheCurrentLookAndRefuseVideos) {
    // A quarter turn clockwise makes 40 × 30 into 30 × 40. The red block, 4 pixels on a side, then
    // covers x 26 to 29 and y 0 to 3, so the sample at 28, 1 lies inside it.
    library.edit(first, {.rotateDegrees = 90});
    EXPECT_EQ(asset(first).pixelWidth, 30);
    EXPECT_EQ(asset(first).pixelHeight, 40);
    EXPECT_TRUE(library.fileInfo(first)->edited);
    // The red corner went to the top right; a second turn builds on the first.
    EXPECT_TRUE(
        orvell::testing::near(testing::pixelAt(library.image(first, 100), 28, 1), {255, 0, 0}));
    // The turn comes before the crop. Turned again, the picture is 40 × 30 with red at the bottom
    // right; its lower right quarter is 20 × 15, with red at x 16 to 19 and y 11 to 14. Cropping
    // first would give the same size but lose the red, so the colour check is what proves the
    // order.
    library.edit(first, {.rotateDegrees = 90, .crop = CropRect{0.5, 0.5, 0.5, 0.5}});
    EXPECT_EQ(asset(first).pixelWidth, 20);
    EXPECT_EQ(asset(first).pixelHeight, 15);
    EXPECT_TRUE(
        orvell::testing::near(testing::pixelAt(library.image(first, 100), 18, 13), {255, 0, 0}));
    EXPECT_EQ(filesIn(renders()), 1u);  // the earlier render is gone
    EXPECT_EQ(asset(second).pixelWidth, 40);  // the other photo is untouched

    const fs::path video = folder / "clip.mp4";
    orvell::testing::writeVideo(video, {});
    const std::string clip = builder.importFile(video);
    const auto refused = failureOf([&] { library.edit(clip, {.exposure = 1}); });
    EXPECT_EQ(refused, PhotoLibraryError::unsupported("Only photos can be edited, not videos."));
    EXPECT_EQ(failureOf([&] { library.edit("nothing/L0/001", {.exposure = 1}); }),
              PhotoLibraryError::notFound());
}

TEST_F(StandInChangesTest, TokensGiveWhatWasAddedSinceOrNothingAndAFreshToken) {
    const ChangeToken start = *library.currentChangeToken();
    const std::string added = library.saveImage(markedJpeg(), std::nullopt, std::nullopt);
    const ChangeToken now = *library.currentChangeToken();
    EXPECT_NE(start, now);

    ChangeToken otherLibrary = start;
    // Picks B when the character is already A, so the altered token differs from the real one
    // whatever it held.
    otherLibrary[4] = otherLibrary[4] == 'A' ? 'B' : 'A';
    ChangeToken ahead = now;
    // Raising the last element stands for a point the library hasn't reached yet.
    ahead.back() += 1;
    ChangeToken truncated(now.begin(), now.end() - 1);
    struct Case {
        const char* name;
        ChangeToken since;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"not a token", ChangeToken{'x', 'y'}, {}},
        {"empty", ChangeToken{}, {}},
        {"another library's", otherLibrary, {}},
        {"ahead of the library", ahead, {}},
        {"cut short", truncated, {}},
        {"from the start", start, {added}},
        {"current", now, {}},
    };
    for (const Case& test : cases) {
        // A token that can't be used is not an error: it gives no identifiers and the current
        // token, from which the caller can start again.
        const InsertedAssets inserted = library.insertedAssets(test.since);
        EXPECT_EQ(inserted.localIdentifiers, test.expected) << test.name;
        EXPECT_EQ(inserted.token, now) << test.name;
    }

    // Deleted assets are left out; each token reports only what came after it.
    const std::string later = library.saveImage(markedJpeg(), std::nullopt, std::nullopt);
    // Two photos were added after the start token, but one is gone again, so just the later one is
    // reported.
    library.deleteAssets({added});
    const InsertedAssets since = library.insertedAssets(start);
    EXPECT_EQ(since.localIdentifiers, std::vector<std::string>{later});
    // The token returned with an answer already covers that answer, so asking with it at once
    // gives nothing new.
    EXPECT_EQ(library.insertedAssets(since.token).localIdentifiers, std::vector<std::string>{});
}

TEST_F(StandInChangesTest, ATokenOlderThanTheKeptHistoryGivesNothing) {
    const ChangeToken start = *library.currentChangeToken();
    StandInAsset old;
    old.bytes = markedJpeg();
    old.fileName = "OLD.JPG";
    // Forty days before now, in seconds; a day has 86,400.
    old.addedAt = nowSeconds() - 40 * 86'400.0;
    builder.addAsset(old);
    const std::string recent = library.saveImage(markedJpeg(), std::nullopt, std::nullopt);
    // The 40-day-old addition has left the history: the token from before it has expired.
    const InsertedAssets inserted = library.insertedAssets(start);
    EXPECT_TRUE(inserted.localIdentifiers.empty());
    EXPECT_EQ(inserted.token, library.currentChangeToken());
}

TEST_F(StandInChangesTest, AnImportByAnotherProcessIsInserted) {
    const ChangeToken start = *library.currentChangeToken();
    const fs::path file = folder / "import.jpg";
    // The temporary stream closes at the end of this statement, so the picture is completely on
    // disk before the other process opens it.
    std::ofstream(file, std::ios::binary) << markedJpeg();
    orvell::testing::ChildProcess importer(
        orvell::testing::programFolder() / "OrvellPhotosStandIn",
        {"--library", builder.folder().string(), "import", file.string()});
    // The importer prints the new photo's identifier as a line of output, which is compared below
    // with what this process sees.
    const auto identifier = importer.readLine();
    ASSERT_TRUE(identifier);
    // Waiting for a clean exit makes sure the import is finished before the library, open since
    // before it began, is asked for it.
    ASSERT_EQ(importer.wait(), 0);
    EXPECT_EQ(library.insertedAssets(start).localIdentifiers,
              std::vector<std::string>{*identifier});
}

TEST_F(StandInChangesTest, OldFilesThatNoRowNamesAreRemovedAtTheFirstChange) {
    const fs::path stray = originals() / "STRAY.jpg";
    const fs::path fresh = renders() / "FRESH.jpg";
    std::ofstream(stray) << "left by a crash";
    std::ofstream(fresh) << "about to be committed by another process";
    // Age is what separates the two files: this one is made an hour old, while the other keeps the
    // time it was just written.
    fs::last_write_time(stray, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Setting a flag writes no picture file, which shows that the clean-up comes with a change of
    // any such kind and not just with saves or edits.
    library.setFavorite({first}, true);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(filesIn(originals()), 2u);
}

}  // namespace
}  // namespace orvell::photos

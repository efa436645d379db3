/*
 * Drives the view_photos and get_photos tools through a fixture's connector and checks which
 * photos come back, in what order, with which numbers, images and skipped entries. Tests add
 * flat-coloured photos to a library in a temporary folder, turn the local identifiers into the
 * photo ids the tools take, and make the call. Where the picture matters they decode the returned
 * JPEG and look up the colour index of a pixel, so images that changed places show up as a wrong
 * index. Rules must be set before the call they are meant to govern. One test swaps in a library
 * whose thumbnails wait for each other, to measure how many run together, and the last one calls
 * parallelMap without a connector.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "tests/connectors/photos/PhotosToolFixture.hpp"

namespace orvell::photos {
namespace {

using testing::Colour;
using testing::distinctColour;
using testing::pictureOf;
using Code = ConnectorErrorCode;
using Fixture = testing::ToolFixture<>;

// These are compared word for word as part of SkippedPhoto, so a changed message in the connector
// fails the tests below.
const std::string kNotFound = "No such photo on this Mac.";
const std::string kHidden = "The user's rules keep this photo from this app.";
const std::string kInCloud =
    "That photo is only in iCloud and couldn't be downloaded to the Mac just now.";

// With no layout given the choice is left to the connector, which answers with a sheet.
ViewPhotosArguments view(std::vector<std::string> ids,
                         std::optional<ViewLayout> layout = std::nullopt) {
    return ViewPhotosArguments{std::move(ids), layout};
}

// Keeps the order of the result, so comparing with a list checks the order as well as the members.
std::vector<std::string> shownIds(const ViewPhotosResult& result) {
    std::vector<std::string> ids;
    for (const ViewedPhoto& viewed : result.photos) {
        ids.push_back(viewed.photo.photoId);
    }
    return ids;
}

// Read apart from the ids so that a gap left by a skipped photo would be noticed: after a skip the
// numbers must still run 1, 2, 3.
std::vector<std::int64_t> numbers(const ViewPhotosResult& result) {
    std::vector<std::int64_t> all;
    for (const ViewedPhoto& viewed : result.photos) {
        all.push_back(viewed.number);
    }
    return all;
}

// The limit of 16 applies to different identifiers, not to the length of the list. Repeats are
// dropped before counting and a repeated photo is shown once.
TEST(PhotosViewingTest, RefusesTheWholeCallOnlyForTheCountOfIdentifiers) {
    Fixture f;
    const std::string photo = f.photoId(f.add(distinctColour(0)));
    std::vector<std::string> seventeen;
    std::vector<std::string> twentyWithRepeats;
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back(f.photoId(f.add(distinctColour(i))));
    }
    for (int i = 0; i < 20; ++i) {
        // i % 16 gives 0 to 15 and then 0 to 3 again, so twenty entries name sixteen photos and
        // the last of the seventeen is left out.
        twentyWithRepeats.push_back(seventeen[static_cast<std::size_t>(i % 16)]);
    }
    struct Row {
        std::string name;
        std::vector<std::string> ids;
        std::optional<ConnectorFailure> expected;
    };
    const Row rows[] = {
        {"none", {}, ConnectorFailure{Code::invalidArgument, "Name at least one photo."}},
        {"17 distinct", seventeen,
         ConnectorFailure{Code::invalidArgument, "Look at up to 16 photos at a time."}},
        {"20 of which 16 differ", twentyWithRepeats, std::nullopt},
        {"one three times", {photo, photo, photo}, std::nullopt},
    };
    for (const Row& row : rows) {
        // failure() gives nullopt for a call that succeeded, so a row expecting nullopt says the
        // call must go through.
        EXPECT_EQ(f.failure("view_photos", view(row.ids)), row.expected) << row.name;
    }
    const auto once = f.success<ViewPhotosResult>("view_photos", view({photo, photo, photo}));
    EXPECT_EQ(shownIds(once), std::vector<std::string>{photo});
    EXPECT_EQ(numbers(once), std::vector<std::int64_t>{1});
    EXPECT_TRUE(once.skipped.empty());

    // The rules' photos-per-call limit is get_photos' alone.
    PhotosRules three = testing::everythingRules();
    three.maxPhotosPerCall = 3;
    f.rules({three});
    const std::vector<std::string> four(seventeen.begin(), seventeen.begin() + 4);
    EXPECT_EQ(f.success<ViewPhotosResult>("view_photos", view(four)).photos.size(), 4u);
    EXPECT_EQ(f.failure("get_photos", GetPhotosArguments{four}),
              (ConnectorFailure{Code::invalidArgument,
                                "Ask for at most 3 photos at a time; that's what the user's rules "
                                "allow."}));
    // An empty list gets its own message; it isn't treated as a matter of the limit of 3 set
    // above.
    EXPECT_EQ(f.failure("get_photos", GetPhotosArguments{{}}),
              (ConnectorFailure{Code::invalidArgument, "Name at least one photo."}));
}

// Skipped entries come in two groups, each in request order: first the identifiers refused before
// any fetch, then the photos whose fetch failed. The cloud photo is asked for first and yet stands
// fourth in the list.
TEST(PhotosViewingTest, SkipsRefusalsFirstThenFetchFailuresAndRenumbers) {
    Fixture f;
    const std::string first = f.add(distinctColour(1));
    const std::string cloud = f.add(distinctColour(2), [](StandInAsset& a) { a.cloudOnly = true; });
    const std::string hidden = f.add(distinctColour(3), [](StandInAsset& a) { a.hidden = true; });
    const std::string second = f.add(distinctColour(4));
    // A second cloud photo, asked for last, so the order among the fetch failures can be checked
    // too.
    const std::string lateCloud =
        f.add(distinctColour(5), [](StandInAsset& a) { a.cloudOnly = true; });
    const std::string album = f.builder.addAlbum("Trips");
    // Made with the store's own key, so it is a well-formed identifier, but of an album. It must
    // be answered like an unknown photo.
    const std::string albumId = PhotoIdentifierCodec(f.store->state().identifierKey).albumId(album);

    PhotosRules ten = testing::everythingRules();
    // The same seven identifiers go to get_photos below, which would refuse the whole call under a
    // limit lower than seven.
    ten.maxPhotosPerCall = 10;
    f.rules({ten});
    const std::vector<std::string> ids = {f.photoId(cloud),    f.photoId(first), "photo_nonsense",
                                          f.photoId(hidden),   albumId,          f.photoId(second),
                                          f.photoId(lateCloud)};
    const std::vector<SkippedPhoto> skipped = {
        {"photo_nonsense", Code::notFound, kNotFound},
        {f.photoId(hidden), Code::hiddenByRules, kHidden},
        {albumId, Code::notFound, kNotFound},
        {f.photoId(cloud), Code::notDownloaded, kInCloud},
        {f.photoId(lateCloud), Code::notDownloaded, kInCloud},
    };
    // The layout may change only the images: one sheet for both photos, or one image per photo.
    // Ids, numbers and skipped entries must be the same.
    for (const ViewLayout layout : {ViewLayout::sheet, ViewLayout::separate}) {
        const auto result = f.success<ViewPhotosResult>("view_photos", view(ids, layout));
        EXPECT_EQ(result.layout, layout);
        EXPECT_EQ(shownIds(result), f.photoIds({first, second}));
        EXPECT_EQ(numbers(result), (std::vector<std::int64_t>{1, 2}));
        EXPECT_EQ(result.skipped, skipped);
        EXPECT_EQ(result.images.size(), layout == ViewLayout::sheet ? 1u : 2u);
    }

    const auto got = f.success<GetPhotosResult>("get_photos", GetPhotosArguments{ids});
    // Stops the test here if the count is wrong, since the next lines index into the list.
    ASSERT_EQ(got.photos.size(), 2u);
    EXPECT_EQ(got.photos[0].photo.photoId, f.photoId(first));
    EXPECT_EQ(got.photos[1].photo.photoId, f.photoId(second));
    EXPECT_EQ(got.skipped, skipped);

    // Rules that show hidden photos let it through.
    PhotosRules withHidden = testing::everythingRules();
    withHidden.includeHiddenPhotos = true;
    f.rules({withHidden});
    const auto shown = f.success<ViewPhotosResult>("view_photos", view({f.photoId(hidden)}));
    EXPECT_EQ(shownIds(shown), f.photoIds({hidden}));
    EXPECT_TRUE(shown.photos.at(0).photo.hidden);
}

// A call with nothing to show is still a success, with empty lists and no image. The two ids reach
// that by different ways: "x" is refused as unknown, the cloud photo fails when fetched.
TEST(PhotosViewingTest, AnswersEmptyWhenEveryPhotoIsSkipped) {
    Fixture f;
    const std::string cloud = f.add(distinctColour(0), [](StandInAsset& a) { a.cloudOnly = true; });
    for (const auto& layout : {std::optional<ViewLayout>{}, std::optional(ViewLayout::separate)}) {
        const auto result =
            f.success<ViewPhotosResult>("view_photos", view({f.photoId(cloud), "x"}, layout));
        // The layout is reported even without images, and is the sheet when none was asked for.
        EXPECT_EQ(result.layout, layout.value_or(ViewLayout::sheet));
        EXPECT_TRUE(result.photos.empty());
        EXPECT_TRUE(result.images.empty());
        EXPECT_EQ(result.skipped.size(), 2u);
    }
    const auto got = f.success<GetPhotosResult>("get_photos", GetPhotosArguments{{"x"}});
    EXPECT_TRUE(got.photos.empty());
    EXPECT_EQ(got.skipped, (std::vector<SkippedPhoto>{{"x", Code::notFound, kNotFound}}));
}

TEST(PhotosViewingTest, SheetCellsFollowTheNumbers) {
    Fixture f;
    std::vector<std::string> locals;
    for (int i = 0; i < 5; ++i) {
        // Colour indices 1, 6, 11, 16 and 21 for the photos in the order they are added.
        locals.push_back(f.add(distinctColour(i * 5 + 1)));
    }
    // Asked in another order than they were added.
    const std::vector<std::string> order = {locals[3], locals[0], locals[4], locals[1], locals[2]};
    const auto result = f.success<ViewPhotosResult>("view_photos", view(f.photoIds(order)));
    EXPECT_EQ(result.layout, ViewLayout::sheet);
    EXPECT_EQ(shownIds(result), f.photoIds(order));
    EXPECT_EQ(numbers(result), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(result.images.size(), 1u);
    EXPECT_EQ(result.images[0].width, 1023);  // three columns of 341
    // Five photos in three columns take two rows of 341.
    EXPECT_EQ(result.images[0].height, 682);
    const auto sheet = pictureOf(result.images[0]);
    // The indices above put in the order asked: photo 3 has 16, photo 0 has 1, photo 4 has 21,
    // then 6 and 11.
    const std::vector<int> colourIndex = {16, 1, 21, 6, 11};
    for (int cell = 0; cell < 5; ++cell) {
        // Samples the middle of the cell, away from its edges. Cell 4 is column 1 of row 1, so its
        // middle is at 341 + 170 = 511 both ways.
        const int x = (cell % 3) * 341 + 170;
        const int y = (cell / 3) * 341 + 170;
        const auto pixel = sheet.at(x, y);
        EXPECT_EQ(testing::closestColour(pixel), colourIndex[cell])
            << "cell " << cell << ": " << pixel[0] << " " << pixel[1] << " " << pixel[2];
    }
}

// view_photos takes its size from thumbnailPixels and get_photos from imagePixels. The two values
// differ here, so a mix-up shows in the widths.
TEST(PhotosViewingTest, SeparateImagesAndGetPhotosFollowTheRequest) {
    Fixture f;
    PhotosRules rules = testing::everythingRules();
    rules.thumbnailPixels = 256;
    rules.imagePixels = 512;
    // Exactly the number asked of get_photos below, so a full call at the limit must pass.
    rules.maxPhotosPerCall = 5;
    f.rules({rules});
    // Each photo its own colour, large enough to be shrunk.
    std::vector<std::string> big;
    for (int i = 0; i < 5; ++i) {
        big.push_back(f.add(distinctColour(i * 5 + 2), [i](StandInAsset& a) {
            // Replaces the 40 × 30 default. At 800 × 600, a limit of 256 gives 256 × 192 and one
            // of 512 gives 512 × 384.
            a.bytes = testing::flatJpeg(distinctColour(i * 5 + 2), 800, 600);
        }));
    }
    const std::vector<std::string> order = {big[4], big[2], big[0], big[3], big[1]};
    const std::vector<int> colourIndex = {22, 12, 2, 17, 7};

    const auto viewed =
        f.success<ViewPhotosResult>("view_photos", view(f.photoIds(order), ViewLayout::separate));
    EXPECT_EQ(shownIds(viewed), f.photoIds(order));
    ASSERT_EQ(viewed.images.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(viewed.images[i].width, 256);
        EXPECT_EQ(viewed.images[i].height, 192);
        EXPECT_EQ(testing::closestColour(pictureOf(viewed.images[i]).at(128, 96)), colourIndex[i])
            << i;
    }

    const std::string album = f.builder.addAlbum("Trips");
    // One photo alone gets the album, and it is second in the request, so album names attached by
    // the wrong position would be caught.
    f.builder.addToAlbum(album, {big[2]});
    const auto got =
        f.success<GetPhotosResult>("get_photos", GetPhotosArguments{f.photoIds(order)});
    ASSERT_EQ(got.photos.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got.photos[i].photo.photoId, f.photoId(order[i]));
        EXPECT_EQ(got.photos[i].image.width, 512);
        EXPECT_EQ(got.photos[i].image.height, 384);
        const auto& names = got.photos[i].albumNames;
        // Counts the one title instead of comparing the whole list, so other album names on a
        // photo don't matter.
        EXPECT_EQ(std::count(names.begin(), names.end(), "Trips"), order[i] == big[2] ? 1 : 0);
        EXPECT_EQ(testing::closestColour(pictureOf(got.photos[i].image).at(256, 192)),
                  colourIndex[i])
            << i;
    }
}

// Holds every thumbnail until six are being fetched at once (or every one has started), and
// counts the most that ever ran together. Photo "thrower" throws something that is not a library
// failure.
class BlockingLibrary : public testing::ScriptedPhotoLibrary {
public:
    using ScriptedPhotoLibrary::ScriptedPhotoLibrary;

    // A local identifier, compared with the asset asked for. Like `expected`, it must be set
    // before the call, because the fetching threads read it.
    std::string thrower;
    // How many thumbnails the test will ask for. Left at zero, the wait below ends at once and
    // nothing is held.
    std::size_t expected = 0;
    // Guards the three counters below.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t started = 0;
    std::size_t most = 0;

    DecodedImage thumbnail(const std::string& asset, std::int64_t maxPixels,
                           bool allowDownload) override {
        {
            std::unique_lock<std::mutex> hold(mutex);
            ++running;
            ++started;
            most = std::max(most, running);
            changed.notify_all();
            // The second condition lets the last fetches go when no more are coming to make up the
            // full width. The time limit turns a pool that is too narrow into a failed check on
            // `most` instead of a hang.
            changed.wait_for(hold, std::chrono::seconds(30),
                             [&] { return running >= PhotoWorkers::width || started >= expected; });
        }
        // Lowers `running` however the function is left, by return or by throw; otherwise the
        // thrower would stay counted. It can lock the mutex because the block above has released
        // it, which also lets the fetches themselves overlap. Nobody needs waking here, as a
        // falling count can't end the wait.
        struct Leave {
            BlockingLibrary& library;
            ~Leave() {
                const std::lock_guard<std::mutex> hold(library.mutex);
                --library.running;
            }
        } leave{*this};
        if (asset == thrower) {
            throw std::runtime_error("The disk went away.");
        }
        return ScriptedPhotoLibrary::thumbnail(asset, maxPixels, allowDownload);
    }
};

TEST(PhotosViewingTest, FetchesAtMostSixAtOnceAndKeepsTheRequestOrder) {
    testing::ToolFixture<BlockingLibrary> f;
    std::vector<std::string> locals;
    for (int i = 0; i < 16; ++i) {
        locals.push_back(f.add(distinctColour(i)));
    }
    // Reversed, so the order of the request differs from the order of adding.
    std::vector<std::string> order(locals.rbegin(), locals.rend());
    f.library->thrower = locals[7];
    f.library->expected = order.size();

    const auto result =
        f.success<ViewPhotosResult>("view_photos", view(f.photoIds(order), ViewLayout::separate));
    // Equality checks both sides: no more than the width ran together, and the width was really
    // reached.
    EXPECT_EQ(f.library->most, PhotoWorkers::width);
    std::vector<std::string> shown = f.photoIds(order);
    shown.erase(std::find(shown.begin(), shown.end(), f.photoId(locals[7])));
    EXPECT_EQ(shownIds(result), shown);
    // An exception of a foreign type costs one photo, not the call. Its text becomes the message.
    EXPECT_EQ(result.skipped, (std::vector<SkippedPhoto>{{f.photoId(locals[7]), Code::internalError,
                                                          "The disk went away."}}));
    ASSERT_EQ(result.images.size(), 15u);
    for (std::size_t i = 0; i < 15; ++i) {
        // Position i holds colour 15 - i until the thrower's place at 8, after which everything
        // moves up by one: i = 7 gives 8, and i = 8 gives 6.
        const int colour = 15 - static_cast<int>(i) - (i >= 8 ? 1 : 0);
        EXPECT_EQ(testing::closestColour(pictureOf(result.images[i]).at(20, 15)), colour) << i;
    }
}

TEST(ParallelMapTest, KeepsInputOrderAndCatchesWhatTransformsThrow) {
    PhotoWorkers workers;
    EXPECT_TRUE(parallelMap(workers, std::vector<int>{}, [](int v) { return v; }).empty());
    std::vector<int> inputs(40);
    for (int i = 0; i < 40; ++i) {
        inputs[static_cast<std::size_t>(i)] = i;
    }
    // Atomic because the transforms run on several threads.
    std::atomic<int> calls{0};
    const auto outcomes = parallelMap(workers, inputs, [&](int v) {
        ++calls;
        // Throws for 3, 10, 17, 24, 31 and 38, so failures lie scattered among the successes.
        if (v % 7 == 3) {
            throw std::runtime_error("no " + std::to_string(v));
        }
        return v * 2;
    });
    // A throw must not keep the remaining inputs from being tried.
    EXPECT_EQ(calls.load(), 40);
    ASSERT_EQ(outcomes.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        const auto& outcome = outcomes[static_cast<std::size_t>(i)];
        if (i % 7 == 3) {
            // Has to stop the test, because rethrowing an empty exception pointer below would be
            // undefined.
            ASSERT_FALSE(outcome.succeeded());
            try {
                std::rethrow_exception(outcome.failure);
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), "no " + std::to_string(i));
            }
        } else {
            EXPECT_EQ(outcome.value, i * 2);
        }
    }
}

}  // namespace
}  // namespace orvell::photos

/*
 * Tests the folder-backed photo library against files and a SQLite catalog made on the spot. A
 * builder writes assets and albums into a temporary folder, and a StandInPhotoLibrary on the same
 * folder reads them back as albums, pages, images, file details and video frames. Some tests reach
 * past both and change the catalog or an original directly, for states such as a link in place of
 * a file or a chosen duration. Expected values follow from the fixtures' dates, flags and sizes,
 * so a change to a fixture usually means recounting the totals in several tests. The last test
 * covers the catalog's conversion of seconds to milliseconds.
 */
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "connectors/photos/standin/PhotoCatalog.hpp"
#include "connectors/photos/standin/PhotoMetadataReader.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "platform/image/ImagingError.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/Unprivileged.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

using orvell::testing::makePicture;
using orvell::testing::PictureRecipe;
using orvell::testing::TemporaryFolder;

// Orientation is the EXIF value: 1 is upright, and 6 means the picture is shown turned 90°
// clockwise.
std::string jpeg(int width, int height, int orientation = 1) {
    PictureRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    recipe.orientation = orientation;
    return makePicture(recipe);
}

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string, not
// an error.
std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes are a 16 × 12 JPEG whatever the name's suffix says. `created` is in seconds.
StandInAsset photo(std::string name, double created) {
    StandInAsset asset;
    asset.bytes = jpeg(16, 12);
    asset.fileName = std::move(name);
    asset.creationDate = created;
    return asset;
}

// The order of the members matters: the folder's path comes from the temporary folder, and the
// builder and library are made from that path. They are destroyed in reverse, so the temporary
// folder goes last.
struct Library {
    TemporaryFolder temporary;
    std::filesystem::path folder = temporary / "Photos Library";
    StandInPhotoLibraryBuilder builder{folder};
    StandInPhotoLibrary library{folder};
};

// Access is worked out from what is on disk when asked, not when the library object is made.
TEST(StandInPhotoLibraryTest, AccessFollowsTheLibraryFolder) {
    TemporaryFolder temporary;
    // The folder doesn't exist yet, so access is undecided and listings are empty. Asking for
    // access is what creates the catalog.
    StandInPhotoLibrary library(temporary / "Photos Library");
    EXPECT_EQ(library.authorization(), PhotosAuthorization::notDetermined);
    EXPECT_TRUE(library.albums().empty());
    EXPECT_EQ(library.requestAuthorization(), PhotosAuthorization::authorized);
    EXPECT_TRUE(std::filesystem::exists(temporary / "Photos Library" / "catalog.sqlite"));
    EXPECT_EQ(library.albums().size(), 8u);  // the smart albums of an empty library

    StandInPhotoLibrary broken(temporary / "Broken");
    std::filesystem::create_directories(temporary / "Broken");
    // The object above was made before this file existed and must still notice it. Text that isn't
    // a SQLite database counts as denied, and asking for access doesn't replace it.
    std::ofstream(temporary / "Broken" / "catalog.sqlite") << "not a database at all, not at all";
    EXPECT_EQ(broken.authorization(), PhotosAuthorization::denied);
    EXPECT_EQ(broken.requestAuthorization(), PhotosAuthorization::denied);
    // Without access a query gives an empty page and doesn't throw.
    EXPECT_EQ(broken.assets(LibraryQuery{}, {0, 10}).total, 0);
}

TEST(StandInPhotoLibraryTest, ACatalogThatCannotBeWrittenIsDenied) {
    Library fixture;  // made by root in CI, folder 0700
    const auto status = orvell::testing::runUnprivileged([&] {
        if (::geteuid() == 0) {
            return 0;  // could not drop: nothing to see
        }
        // Opened inside the callback, so the answer depends on that user's rights. Zero means the
        // expected denial, one means any other access.
        StandInPhotoLibrary library(fixture.folder);
        return library.authorization() == PhotosAuthorization::denied ? 0 : 1;
    });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

// Checks the order of the listing: albums with their folder paths, then the ones the first pass
// didn't reach together with shared ones, then the smart albums.
TEST(StandInPhotoLibraryTest, ListsAlbumsInThreePasses) {
    Library fixture;
    auto& b = fixture.builder;
    const std::string a1 = b.addAsset(photo("a.jpg", 1000));
    StandInAsset hiddenAsset = photo("h.jpg", 2000);
    // Hidden, yet put into an album below, so the count and the member list of that album must
    // differ.
    hiddenAsset.hidden = true;
    const std::string hidden = b.addAsset(hiddenAsset);
    StandInAsset shot = photo("s.png", 3000);
    // The bit makes it a screenshot and the next line a favourite, so this one asset counts in two
    // smart albums.
    shot.subtypeMask = standin::kScreenshotBit;
    shot.favorite = true;
    b.addAsset(shot);

    const std::string top = b.addAlbum("Top");
    b.addToAlbum(top, {a1, hidden});
    // Folders nested 8 and 9 deep, each holding an album at its bottom.
    std::optional<std::string> parent;
    std::vector<std::string> titles;
    std::string eight;
    std::string nine;
    for (int depth = 1; depth <= 9; ++depth) {
        // The third folder has an empty title, to see it listed as "Folder". `titles` holds the
        // names expected in the path, not the ones given.
        const std::string title = depth == 3 ? "" : "F" + std::to_string(depth);
        parent = b.addFolder(title, parent);
        titles.push_back(title.empty() ? "Folder" : title);
        // Eight folders are as deep as a path is followed: this album keeps its full path, the one
        // in the ninth folder loses it.
        if (depth == 8) {
            eight = b.addAlbum("Eight", parent);
        }
    }
    // After the loop `parent` is the ninth folder. No title is given either, so the replacement
    // title is checked on the same album.
    nine = b.addAlbum(std::nullopt, parent);
    const std::string shared = b.addSharedAlbum("Shared");

    const std::vector<LibraryAlbum> albums = fixture.library.albums();
    // Top, Eight, the untitled album and Shared, then the eight smart albums.
    ASSERT_EQ(albums.size(), 4u + 8u);
    EXPECT_EQ(albums[0].localIdentifier, top);
    EXPECT_EQ(albums[0].count, 1);  // the hidden member is not counted
    EXPECT_EQ(albums[0].kind, PhotoAlbumKind::album);
    EXPECT_TRUE(albums[0].folderPath.empty());
    EXPECT_EQ(albums[1].localIdentifier, eight);
    // F1, F2, Folder, F4 and so on to F8, outermost first.
    EXPECT_EQ(albums[1].folderPath, std::vector<std::string>(titles.begin(), titles.begin() + 8));
    // Pass 2: the album below nine folders, untitled, then the shared album.
    EXPECT_EQ(albums[2].localIdentifier, nine);
    EXPECT_EQ(albums[2].title, "Untitled Album");
    EXPECT_TRUE(albums[2].folderPath.empty());
    EXPECT_EQ(albums[3].localIdentifier, shared);
    EXPECT_EQ(albums[3].kind, PhotoAlbumKind::shared);

    // The three assets give these counts: Recently Added has 2 because the hidden one is left out,
    // and Favorites and Screenshots both hold the same asset.
    const std::vector<std::pair<std::string, std::int64_t>> smart = {
        {"Favorites", 1},   {"Recently Added", 2}, {"Videos", 0},   {"Selfies", 0},
        {"Live Photos", 0}, {"Panoramas", 0},      {"Portrait", 0}, {"Screenshots", 1}};
    for (std::size_t i = 0; i < smart.size(); ++i) {
        SCOPED_TRACE(smart[i].first);
        const LibraryAlbum& album = albums[4 + i];
        EXPECT_EQ(album.title, smart[i].first);
        EXPECT_EQ(album.count, smart[i].second);
        EXPECT_EQ(album.kind, PhotoAlbumKind::smart);
        EXPECT_EQ(album.isScreenshots, smart[i].first == "Screenshots");
    }
    // Members include the hidden photo that the album's count of 1 leaves out. An unknown album
    // has no members and isn't an error.
    EXPECT_EQ(fixture.library.memberIdentifiers(top), (std::set<std::string>{a1, hidden}));
    EXPECT_EQ(fixture.library.memberIdentifiers("nothing"), std::set<std::string>{});
}

// Assets named by their file names, for readable cases.
struct QueryLibrary : Library {
    // The two maps are inverses of each other, filled together by `add`, so file names must be
    // unique.
    std::map<std::string, std::string> ids;  // file name → local identifier
    std::map<std::string, std::string> names;
    std::string album;

    // Builds eight assets, one of them hidden, so visible queries come to seven. Dates rise in
    // steps of 100 in the order of adding, except for the undated one. Other tests rely on these
    // counts.
    QueryLibrary() {
        auto add = [&](StandInAsset asset) {
            const std::string name = asset.fileName;
            ids[name] = builder.addAsset(asset);
            names[ids[name]] = name;
        };
        add(photo("plain", 100));
        StandInAsset fav = photo("fav", 200);
        fav.favorite = true;
        add(fav);
        StandInAsset hid = photo("hidden", 300);
        hid.hidden = true;
        add(hid);
        StandInAsset live = photo("live", 400);
        live.subtypeMask = standin::kLivePhotoBit;
        add(live);
        StandInAsset both = photo("hdrpano", 500);
        // Two bits on one asset, the only one that satisfies a query for both subtypes.
        both.subtypeMask = standin::kHdrBit | standin::kPanoramaBit;
        add(both);
        StandInAsset hdr = photo("hdr", 600);
        hdr.subtypeMask = standin::kHdrBit;
        // A burst is known by its identifier, not by a bit in the mask.
        hdr.burstIdentifier = "B1";
        add(hdr);
        StandInAsset undated = photo("undated", 0);
        // The flag is what removes the date; the 0 passed above would otherwise be a real time.
        undated.undated = true;
        add(undated);
        StandInAsset video;
        video.fileName = "video";
        video.creationDate = 700;
        const std::filesystem::path file = temporary / "clip.mp4";
        // The default recipe gives a clip of about one second, which a later test expects as the
        // duration.
        orvell::testing::writeVideo(file, {});
        video.bytes = slurp(file);
        add(video);
        album = builder.addAlbum("Some");
        // One of the three members is hidden, so the album gives two or three results depending on
        // the query.
        builder.addToAlbum(album, {ids["fav"], ids["hidden"], ids["video"]});
    }

    // Runs a query and gives back file names in result order. The default range is wider than the
    // eight assets, so nothing is cut off unless a test asks for it. `total` receives the number
    // of matches before paging.
    std::vector<std::string> run(const LibraryQuery& query, PositionRange range = {0, 100},
                                 std::int64_t* total = nullptr) {
        const AssetPage page = library.assets(query, range);
        if (total != nullptr) {
            *total = page.total;
        }
        std::vector<std::string> result;
        for (const LibraryAsset& asset : page.assets) {
            result.push_back(names[asset.localIdentifier]);
        }
        return result;
    }
};

TEST(StandInPhotoLibraryTest, QueriesFilterAndOrderLikeTheirPredicates) {
    QueryLibrary fixture;
    using V = std::vector<std::string>;
    struct Case {
        std::string name;
        LibraryQuery query;
        V expected;
    };
    std::vector<Case> cases;
    // An undated photo sorts as older than all dated ones: last here, first in the ascending case
    // below.
    cases.push_back({"everything visible, newest first",
                     {},
                     V{"video", "hdr", "hdrpano", "live", "fav", "plain", "undated"}});
    LibraryQuery q;
    q.ascending = true;
    q.includeHidden = true;
    cases.push_back({"oldest first with hidden", q,
                     V{"undated", "plain", "fav", "hidden", "live", "hdrpano", "hdr", "video"}});
    // Starts from an empty query again, or the filters of the last case would stay in force.
    q = {};
    // fav at 200 sits on the lower bound and is kept, hdrpano at 500 sits on the upper one and is
    // not. The photo at 300 is hidden and stays out.
    q.since = 200;
    q.until = 500;
    q.ascending = true;
    cases.push_back({"since inclusive, until exclusive", q, V{"fav", "live"}});
    q = {};
    q.favoritesOnly = true;
    cases.push_back({"favourites", q, V{"fav"}});
    q = {};
    q.mediaType = PhotoMediaType::photo;
    q.ascending = true;
    cases.push_back(
        {"photos include live photos", q, V{"undated", "plain", "fav", "live", "hdrpano", "hdr"}});
    // Changes the type alone. The ascending order stays set, which makes no difference with one
    // match.
    q.mediaType = PhotoMediaType::video;
    cases.push_back({"videos", q, V{"video"}});
    q.mediaType = PhotoMediaType::livePhoto;
    cases.push_back({"live photos", q, V{"live"}});
    q = {};
    // Subtypes add up: an asset needs all of them, so "hdr", which lacks the panorama bit, doesn't
    // match.
    q.subtypes = {PhotoSubtype::hdr, PhotoSubtype::panorama};
    cases.push_back({"every listed subtype", q, V{"hdrpano"}});
    q.subtypes = {PhotoSubtype::burst};
    cases.push_back({"burst alone", q, V{"hdr"}});
    q.subtypes = {PhotoSubtype::burst, PhotoSubtype::hdr};
    cases.push_back({"burst and hdr", q, V{"hdr"}});
    q = {};
    q.albumLocalIdentifier = fixture.album;
    cases.push_back({"album without hidden", q, V{"video", "fav"}});
    q.includeHidden = true;
    cases.push_back({"album with hidden", q, V{"video", "hidden", "fav"}});
    // includeHidden is still on from the case above, but the hidden photo isn't a favourite, so
    // fav stays alone.
    q.albumLocalIdentifier = StandInPhotoLibrary::smartAlbumIdentifier(203);
    cases.push_back({"smart album", q, V{"fav"}});
    // Gives an empty page with a total of zero, not an error.
    q.albumLocalIdentifier = "no such album";
    cases.push_back({"unknown album", q, V{}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t total = -1;
        EXPECT_EQ(fixture.run(c.query, {0, 100}, &total), c.expected);
        // Nothing is paged away in these cases, so the total must equal the number of names.
        EXPECT_EQ(total, static_cast<std::int64_t>(c.expected.size()));
    }
}

TEST(StandInPhotoLibraryTest, PagesAndLooksUpAssets) {
    QueryLibrary fixture;
    std::int64_t total = 0;
    // A range takes its start and leaves out its end: {1, 3} means positions 1 and 2 of video,
    // hdr, hdrpano and so on.
    EXPECT_EQ(fixture.run({}, {1, 3}, &total), (std::vector<std::string>{"hdr", "hdrpano"}));
    EXPECT_EQ(total, 7);
    // Starts just past the last of seven matches. The page is empty but the total still counts all
    // of them.
    EXPECT_TRUE(fixture.run({}, {7, 10}, &total).empty());
    EXPECT_EQ(total, 7);
    // An end before the start is read as an empty range.
    EXPECT_TRUE(fixture.run({}, {3, 2}, &total).empty());

    // at() throws when the lookup finds nothing, so a missing asset ends the test instead of
    // reading past the list.
    LibraryAsset live = fixture.library.assets({fixture.ids["live"]}, false).at(0);
    EXPECT_EQ(live.mediaType, PhotoMediaType::livePhoto);
    EXPECT_EQ(live.subtypes, std::vector<PhotoSubtype>{PhotoSubtype::livePhoto});
    EXPECT_EQ(live.creationDate, 400.0);
    // A live photo has no duration, though its media type isn't plain photo.
    EXPECT_EQ(live.duration, 0);
    EXPECT_EQ(live.pixelWidth, 16);
    const LibraryAsset hdr = fixture.library.assets({fixture.ids["hdr"]}, false).at(0);
    // The burst is added after the subtypes that come from the mask.
    EXPECT_EQ(hdr.subtypes, (std::vector<PhotoSubtype>{PhotoSubtype::hdr, PhotoSubtype::burst}));
    const LibraryAsset video = fixture.library.assets({fixture.ids["video"]}, false).at(0);
    EXPECT_EQ(video.mediaType, PhotoMediaType::video);
    // The tolerance allows for a clip that doesn't end exactly on the second.
    EXPECT_NEAR(video.duration, 1.0, 0.05);
    EXPECT_EQ(fixture.library.assets({fixture.ids["undated"]}, false).at(0).creationDate,
              std::nullopt);

    // The library's order; hidden ones only when asked; unknown ones drop out.
    const std::vector<std::string> ask = {fixture.ids["hidden"], "nothing", fixture.ids["plain"]};
    EXPECT_EQ(fixture.library.assets(ask, false).size(), 1u);
    const auto both = fixture.library.assets(ask, true);
    ASSERT_EQ(both.size(), 2u);
    // Asked for last but returned first: plain was added first and is also the older of the two.
    EXPECT_EQ(both[0].localIdentifier, fixture.ids["plain"]);
    // No identifiers means no assets, not all of them.
    EXPECT_TRUE(fixture.library.assets({}, true).empty());
}

TEST(StandInPhotoLibraryTest, MakesImagesUprightAndNeverLarger) {
    Library fixture;
    StandInAsset turned = photo("turned.jpg", 1);
    // Stored as 400 × 300. The sizes in the catalog are those of the upright picture, not of the
    // stored one.
    turned.bytes = jpeg(400, 300, 6);  // shown turned 90° clockwise: 300 × 400
    const std::string id = fixture.builder.addAsset(turned);
    const LibraryAsset asset = fixture.library.assets({id}, false).at(0);
    EXPECT_EQ(asset.pixelWidth, 300);
    EXPECT_EQ(asset.pixelHeight, 400);

    struct Case {
        std::int64_t maxPixels;
        std::int64_t width;
        std::int64_t height;
    };
    // The limit applies to the longer side: 400 becomes 100 and 300 becomes 75. A limit of 4000
    // leaves the size alone, as images are never enlarged.
    for (const Case c : {Case{100, 75, 100}, Case{4000, 300, 400}}) {
        SCOPED_TRACE(c.maxPixels);
        const DecodedImage image = fixture.library.image(id, c.maxPixels);
        EXPECT_EQ(image.width(), c.width);
        EXPECT_EQ(image.height(), c.height);
        const DecodedImage thumb = fixture.library.thumbnail(id, c.maxPixels, false);
        EXPECT_EQ(thumb.width(), c.width);
    }
    // The red corner of the file ends at the top right once turned.
    const DecodedImage image = fixture.library.image(id, 400);
    const std::vector<std::uint8_t> rgb = image.rgb();
    // Pixels are three bytes each, row by row from the top, so an index within the first row needs
    // no row offset. Column 295 of 300 stays a little inside the corner.
    const std::size_t topRight = static_cast<std::size_t>(image.width() - 5) * 3;
    // High red with low green tells the red corner from a white or grey one.
    EXPECT_GT(rgb[topRight], 200);
    EXPECT_LT(rgb[topRight + 1], 60);

    // The same path for other formats, where the longer side of 40 is halved to 20. The PNG is
    // transparent, so an image with an alpha channel has to decode as well.
    for (const std::string suffix : {".png", ".webp", ".heic"}) {
        SCOPED_TRACE(suffix);
        StandInAsset other = photo("other" + suffix, 2);
        PictureRecipe recipe;
        recipe.suffix = suffix;
        recipe.width = 40;
        recipe.height = 20;
        recipe.fill =
            suffix == ".png" ? PictureRecipe::Fill::transparent : PictureRecipe::Fill::marked;
        other.bytes = makePicture(recipe);
        const std::string otherId = fixture.builder.addAsset(other);
        EXPECT_EQ(fixture.library.image(otherId, 20).width(), 20);
        EXPECT_EQ(fixture.library.fileInfo(otherId)->fileName, "other" + suffix);
    }
}

TEST(StandInPhotoLibraryTest, FailsImagesByTheirCause) {
    Library fixture;
    StandInAsset cloud = photo("cloud.jpg", 1);
    cloud.cloudOnly = true;
    const std::string cloudId = fixture.builder.addAsset(cloud);
    const std::string escaping = fixture.builder.addAsset(photo("link.jpg", 2));
    // The original replaced by a link that leads out of the library.
    {
        // The connection lives in this block so that it is closed before the library reads the
        // catalog.
        standin::CatalogConnection db(fixture.folder / "catalog.sqlite",
                                      standin::CatalogConnection::Mode::readWrite);
        // The catalog holds the name of the original inside the originals folder, which needn't be
        // the name the photo was added with.
        standin::Statement find(db, "SELECT original_file FROM assets WHERE local_id = ?");
        find.bind(1, escaping);
        ASSERT_TRUE(find.step());
        const auto file = fixture.folder / "originals" / find.text(0);
        std::filesystem::remove(file);
        // A valid JPEG, so the failure expected below can't be blamed on unreadable bytes; it has
        // to come from where the link leads.
        std::ofstream(fixture.temporary / "outside.jpg", std::ios::binary) << jpeg(8, 8);
        std::filesystem::create_symlink(fixture.temporary / "outside.jpg", file);
    }
    struct Case {
        std::string name;
        // Kept as a function so that it runs inside the try block below and not while the table is
        // built.
        std::function<void()> call;
        PhotoLibraryError expected;
    };
    auto& library = fixture.library;
    // The causes have an order. An unknown identifier is notFound even when a download is allowed,
    // and asking for frames of a cloud photo is unsupported, not notDownloaded, so the media type
    // is checked before the file is. Allowing a download doesn't help here: the cloud photo stays
    // notDownloaded.
    const Case cases[] = {
        {"unknown image", [&] { library.image("nothing", 10); }, PhotoLibraryError::notFound()},
        {"unknown thumbnail", [&] { library.thumbnail("nothing", 10, true); },
         PhotoLibraryError::notFound()},
        {"cloud image", [&] { library.image(cloudId, 10); }, PhotoLibraryError::notDownloaded()},
        {"cloud thumbnail", [&] { library.thumbnail(cloudId, 10, false); },
         PhotoLibraryError::notDownloaded()},
        {"cloud thumbnail with download", [&] { library.thumbnail(cloudId, 10, true); },
         PhotoLibraryError::notDownloaded()},
        {"link out of the library", [&] { library.image(escaping, 10); },
         PhotoLibraryError::failed("Photos didn't make an image.")},
        {"frames of nothing", [&] { library.videoFrames("nothing", 2, 10); },
         PhotoLibraryError::notFound()},
        {"frames of a photo", [&] { library.videoFrames(cloudId, 2, 10); },
         PhotoLibraryError::unsupported("That isn't a video.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const PhotoLibraryError& error) {
            // Other exception types aren't caught here and would fail the test by themselves.
            EXPECT_EQ(error, c.expected) << error.what();
        }
    }
}

// Camera details are read from the file's own EXIF data, so the test writes known values into a
// JPEG and expects them back.
TEST(StandInPhotoLibraryTest, DescribesFilesAndCameras) {
    Library fixture;
    standin::ExifToWrite exif;
    exif.make = "Maker";
    exif.model = "Model 1";
    exif.lens = "Lens 2";
    exif.focalLengthMillimetres = 4.25;
    exif.aperture = 1.8;
    exif.exposureSeconds = 0.01;
    exif.iso = 200;
    exif.dateTimeOriginal = "2024:03:01 10:00:00";
    // South and east, so the sign of the latitude has to survive EXIF, which stores degrees
    // unsigned with a letter for the hemisphere.
    exif.place = PhotoLocation{-33.8568, 151.2153};
    // No creation date or location is set on the asset; both are expected to come from the EXIF
    // data.
    StandInAsset camera;
    camera.fileName = "IMG_1.JPG";
    camera.bytes = standin::withExif(jpeg(64, 48), exif);
    const std::string cameraId = fixture.builder.addAsset(camera);

    const CameraDetails details = *fixture.library.cameraDetails(cameraId);
    EXPECT_EQ(details.make, "Maker");
    EXPECT_EQ(details.model, "Model 1");
    EXPECT_EQ(details.lens, "Lens 2");
    EXPECT_DOUBLE_EQ(*details.focalLengthMillimetres, 4.25);
    EXPECT_DOUBLE_EQ(*details.aperture, 1.8);
    EXPECT_DOUBLE_EQ(*details.exposureSeconds, 0.01);
    EXPECT_EQ(details.iso, 200);
    const LibraryAsset asset = fixture.library.assets({cameraId}, false).at(0);
    // 10:00:00 on 1 March 2024 read as UTC, since the date written carries no time zone.
    EXPECT_EQ(asset.creationDate, 1709287200.0);
    ASSERT_TRUE(asset.location.has_value());
    // EXIF keeps coordinates as fractions of degrees, minutes and seconds, so the value comes back
    // close but not exact.
    EXPECT_NEAR(asset.location->latitude, -33.8568, 1e-6);
    EXPECT_NEAR(asset.location->longitude, 151.2153, 1e-6);
    EXPECT_EQ(fixture.library.fileInfo(cameraId),
              (AssetFileInfo{"IMG_1.JPG", "public.jpeg", false}));

    const std::string bare = fixture.builder.addAsset(photo("bare.jpg", 1));
    // A photo without camera data gives nothing at all, not a record of empty fields. An unknown
    // identifier is answered the same way.
    EXPECT_EQ(fixture.library.cameraDetails(bare), std::nullopt);
    EXPECT_EQ(fixture.library.fileInfo("nothing"), std::nullopt);
    EXPECT_EQ(fixture.library.cameraDetails("nothing"), std::nullopt);

    // An edited photo: its render is what images show.
    StandInAsset edited = photo("edited.jpg", 2);
    // 30 wide against 16 for the original, so the width below tells which of the two was used.
    edited.renderBytes = jpeg(30, 10);
    edited.adjustmentData = std::vector<std::uint8_t>{1, 2, 3};
    const std::string editedId = fixture.builder.addAsset(edited);
    // The edit sets the last field, while the name stays that of the original.
    EXPECT_EQ(fixture.library.fileInfo(editedId),
              (AssetFileInfo{"edited.jpg", "public.jpeg", true}));
    EXPECT_EQ(fixture.library.image(editedId, 100).width(), 30);
}

// Records the times asked for; fails the ones listed.
struct FakeFrames final : VideoFrames {
    // Belongs to the test and must outlive this object. It is shared by the calls, so the test
    // clears it before counting from zero again.
    std::vector<double>* asked;
    // Positions in the order of asking, starting at 0, not times.
    std::set<int> failing;
    DecodedImage frameNear(double seconds, Deadline) override {
        // Taken before the time is added, so the first request has index 0.
        const int index = static_cast<int>(asked->size());
        asked->push_back(seconds);
        if (failing.contains(index)) {
            throw ImagingError(ImagingFailure::unreadable);
        }
        // Two black pixels of three bytes; the test looks at the times, not at the pictures.
        return DecodedImage::fromRGB(2, 1, std::vector<std::uint8_t>(6, 0));
    }
};

// A clip is cut into as many equal slices as frames are wanted and the middle of each is asked
// for, which avoids the very start and end.
TEST(StandInPhotoLibraryTest, AsksForTheCentresOfEqualSlices) {
    TemporaryFolder temporary;
    const auto folder = temporary / "Photos Library";
    StandInPhotoLibraryBuilder builder(folder);
    const std::filesystem::path clip = temporary / "clip.mp4";
    orvell::testing::writeVideo(clip, {});
    StandInAsset video;
    video.fileName = "clip.mp4";
    video.bytes = slurp(clip);
    const std::string id = builder.addAsset(video);
    // Writes the duration straight into the catalog, so lengths can be tried without a matching
    // clip. It has no WHERE clause because the library holds one asset.
    auto setDuration = [&](double seconds) {
        standin::CatalogConnection db(folder / "catalog.sqlite",
                                      standin::CatalogConnection::Mode::readWrite);
        standin::Statement update(db, "UPDATE assets SET duration = ?");
        update.bind(1, seconds).run();
    };

    std::vector<double> asked;
    std::set<int> failing;
    // Opens fake frames in place of a real decoder. `asked` and `failing` are captured by
    // reference and `failing` is copied at each opening, so a change made by the test takes effect
    // with the next call.
    StandInPhotoLibrary library(folder,
                                [&](int, const VideoFrameOptions& options, VideoFrames::Deadline) {
                                    EXPECT_EQ(options.maximumPixels, 50);
                                    EXPECT_EQ(options.toleranceSeconds, 0.5);
                                    auto frames = std::make_unique<FakeFrames>();
                                    frames->asked = &asked;
                                    frames->failing = failing;
                                    return frames;
                                });
    setDuration(10);
    auto frames = library.videoFrames(id, 4, 50);
    // Ten seconds in four slices of 2.5: the first middle is 1.25 and the others follow at steps
    // of 2.5.
    EXPECT_EQ(asked, (std::vector<double>{1.25, 3.75, 6.25, 8.75}));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].seconds, 8.75);

    asked.clear();
    setDuration(0);
    // With a duration of zero a frame is still asked for, at the time that would be the middle of
    // a clip of 0.1 seconds.
    EXPECT_EQ(library.videoFrames(id, 1, 50).at(0).seconds, 0.05);

    asked.clear();
    // The duration is still zero here; what counts is that the second of three requests fails.
    failing = {1};
    frames = library.videoFrames(id, 3, 50);
    ASSERT_EQ(frames.size(), 2u);  // the failed frame is simply missing

    asked.clear();
    // Both requests fail, and only then does the call fail as a whole.
    failing = {0, 1};
    try {
        library.videoFrames(id, 2, 50);
        ADD_FAILURE() << "no error";
    } catch (const PhotoLibraryError& error) {
        EXPECT_EQ(error, PhotoLibraryError::failed("The video's frames couldn't be read."));
    }
}

// Uses the real decoder on a clip stored as 64 × 32 with a quarter turn, so both the catalog and
// the frames must report 32 × 64.
TEST(StandInPhotoLibraryTest, RealVideoFramesComeUpright) {
    Library fixture;
    const std::filesystem::path clip = fixture.temporary / "turned.mp4";
    orvell::testing::VideoRecipe recipe;
    recipe.width = 64;
    recipe.height = 32;
    recipe.clockwiseDegrees = 90;
    orvell::testing::writeVideo(clip, recipe);
    StandInAsset video;
    video.fileName = "turned.mp4";
    video.bytes = slurp(clip);
    const std::string id = fixture.builder.addAsset(video);
    const LibraryAsset asset = fixture.library.assets({id}, false).at(0);
    EXPECT_EQ(asset.pixelWidth, 32);
    EXPECT_EQ(asset.pixelHeight, 64);
    EXPECT_EQ(fixture.library.fileInfo(id)->fileType, "public.mpeg-4");
    // The limit equals the longer side, so the frames keep their full size.
    const auto frames = fixture.library.videoFrames(id, 3, 64);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].image.width(), 32);
    EXPECT_EQ(frames[0].image.height(), 64);
    // Frames come in order of time.
    EXPECT_LT(frames[0].seconds, frames[1].seconds);
    EXPECT_EQ(fixture.library.image(id, 16).height(), 16);  // a video's picture is a frame
    // Camera details are for photos; a video has none, and that isn't an error.
    EXPECT_EQ(fixture.library.cameraDetails(id), std::nullopt);
}

// The threads share one library object and mix queries, album listings and image decoding, so
// state kept between calls would show as a wrong answer.
TEST(StandInPhotoLibraryTest, SixThreadsReadAtOnce) {
    QueryLibrary fixture;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Seven visible assets, nine albums (Some and the eight smart ones), and a photo
                // 16 wide shrunk to 8.
                if (fixture.library.assets(LibraryQuery{}, {0, 100}).total != 7 ||
                    fixture.library.albums().size() != 9 ||
                    fixture.library.image(fixture.ids["plain"], 8).width() != 8) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        // All threads are joined before the count is read and before the fixture goes away.
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// The 300 assets share 64 files, so a large library can be made without writing an image for each
// one.
TEST(StandInPhotoLibraryTest, GeneratesALargeLibrarySharingItsOriginals) {
    Library fixture;
    fixture.builder.generate(300);
    // A page of five, while the total counts all matches.
    const AssetPage page = fixture.library.assets(LibraryQuery{}, {0, 5});
    EXPECT_EQ(page.total, 300 - 6);  // six hidden
    EXPECT_EQ(page.assets.size(), 5u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(fixture.folder / "originals")) {
        ++files;
    }
    EXPECT_EQ(files, 64u);
    LibraryQuery bursts;
    bursts.subtypes = {PhotoSubtype::burst};
    // An empty range is a cheap way to count: no assets are returned but the total is filled in.
    EXPECT_EQ(fixture.library.assets(bursts, {0, 0}).total, 9);
    // Four albums made by the generator, then the eight smart ones that even an empty library has.
    EXPECT_EQ(fixture.library.albums().size(), 4u + 8u);
}

TEST(PhotoCatalogTest, MillisecondsSaturateAtTheEnds) {
    // 1.2345 seconds is 1234.5 milliseconds, which goes up to 1235, and the negative goes down to
    // -1235: rounding mirrors around zero and doesn't cut off.
    EXPECT_EQ(standin::millisecondsFromSeconds(1.2345), 1235);
    EXPECT_EQ(standin::millisecondsFromSeconds(-1.2345), -1235);
    // Converting a double outside the integer's range is undefined in C++, so such values must be
    // held at the ends before the cast.
    EXPECT_EQ(standin::millisecondsFromSeconds(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(standin::millisecondsFromSeconds(-1e300), std::numeric_limits<std::int64_t>::min());
    // NaN has no nearest end and becomes zero.
    EXPECT_EQ(standin::millisecondsFromSeconds(std::nan("")), 0);
}

}  // namespace
}  // namespace orvell::photos

/*
 * Pins down the JSON contract of the Photos tools: tool and event names, enumeration texts,
 * limits, and the form of the argument and result records. Shared fixtures pair a record with its
 * exact text, and larger records embed those same texts, so a fixture and its text must change
 * together. The record tests then go from exact texts, through looser forms that still read, to
 * input that must be refused and values that cannot be written.
 */
#include "kit/schemas/PhotosSchema.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

TEST(PhotosToolTest, WireNamesOrderAndWrites) {
    // The last column is what isWrite must return for the tool. The first seven tools only read;
    // the other eleven count as writes, including ones that delete nothing, such as set_favorite
    // and hide_photos.
    expectWireCases<PhotosTool>(
        {
            {PhotosTool::listAlbums, "list_albums", false},
            {PhotosTool::searchPhotos, "search_photos", false},
            {PhotosTool::viewPhotos, "view_photos", false},
            {PhotosTool::getPhotos, "get_photos", false},
            {PhotosTool::getPhotoDetails, "get_photo_details", false},
            {PhotosTool::viewVideo, "view_video", false},
            {PhotosTool::readNewPhotos, "read_new_photos", false},
            {PhotosTool::createAlbum, "create_album", true},
            {PhotosTool::addToAlbum, "add_to_album", true},
            {PhotosTool::removeFromAlbum, "remove_from_album", true},
            {PhotosTool::renameAlbum, "rename_album", true},
            {PhotosTool::deleteAlbum, "delete_album", true},
            {PhotosTool::setFavorite, "set_favorite", true},
            {PhotosTool::hidePhotos, "hide_photos", true},
            {PhotosTool::setPhotoInfo, "set_photo_info", true},
            {PhotosTool::saveImage, "save_image", true},
            {PhotosTool::editPhoto, "edit_photo", true},
            {PhotosTool::deletePhotos, "delete_photos", true},
        },
        [](const PhotosTool tool) { return isWrite(tool); });
}

TEST(PhotosToolTest, LookupIsExact) {
    // Each name is a near miss that a looser lookup would let in: changed case, a space that
    // trimming would remove, one letter short, one character too many. The empty text and an
    // event's name are not tools either.
    for (const char* name : {"LIST_ALBUMS", "List_albums", " list_albums", "list_albums ",
                             "list_album", "list_albums_", "", "photo.added"}) {
        // The quotes make a leading or trailing space, and the empty name, visible in a failure
        // message.
        EXPECT_EQ(fromRawValue<PhotosTool>(name), std::nullopt) << '"' << name << '"';
    }
}

TEST(PhotosEventTest, PhotoAddedName) {
    EXPECT_EQ(PhotosEvent::photoAdded, "photo.added");
}

TEST(PhotoEnumerationsTest, WireTextsInDeclarationOrder) {
    // These texts are upper case with underscores, unlike the lower case tool names, and they are
    // part of the protocol: renaming a constant in C++ must leave them as they are.
    expectWireTexts<PhotoSubtype>({"SCREENSHOT", "PANORAMA", "HDR", "PORTRAIT", "LIVE_PHOTO",
                                   "BURST", "SCREEN_RECORDING", "SLOW_MOTION", "TIME_LAPSE",
                                   "CINEMATIC"});
    expectWireTexts<PhotoSort>({"NEWEST", "OLDEST"});
    // LIVE_PHOTO is both a media type here and a subtype above. The two are separate enumerations,
    // so a search can carry either or both.
    expectWireTexts<PhotoMediaType>({"PHOTO", "VIDEO", "LIVE_PHOTO"});
    expectWireTexts<PhotoAlbumKind>({"ALBUM", "SHARED", "SMART"});
}

TEST(PhotosLimitsTest, Values) {
    // These check the constants alone. No row in the record tests reads a limit above its maximum,
    // so nothing here says that decoding enforces them.
    EXPECT_EQ(ListAlbumsArguments::maximumLimit, 100);
    EXPECT_EQ(ListAlbumsArguments::maximumLimitForPerson, 500);
    EXPECT_EQ(SearchPhotosArguments::maximumLimit, 50);
    EXPECT_EQ(CreateAlbumArguments::maximumNameLength, 100);
    EXPECT_EQ(AddToAlbumArguments::maximumCount, 100);
}

// ---- fixtures ----

PhotoSummary fullSummary() {
    // Every optional field is filled. The subtypes are deliberately out of declaration order, slow
    // motion before HDR, so the text also shows that the list keeps the order it was given.
    return PhotoSummary{"photo_abc",
                        1700000000000,
                        PhotoMediaType::video,
                        1920,
                        1080,
                        12.5,
                        true,
                        false,
                        {PhotoSubtype::slowMotion, PhotoSubtype::hdr},
                        PhotoLocation{37.3318, -122.0312}};
}
// Keys are in alphabetical order, not the record's field order: durationSeconds comes first though
// it is the sixth field. There is no white space, since the text is compared as a whole and is
// also pasted into larger ones.
const std::string kFullSummary =
    R"({"durationSeconds":12.5,"favorite":true,"height":1080,"hidden":false,)"
    R"("location":{"latitude":37.3318,"longitude":-122.0312},"mediaType":"VIDEO",)"
    R"("photoId":"photo_abc","subtypes":["SLOW_MOTION","HDR"],)"
    R"("takenAtMilliseconds":1700000000000,"width":1920})";

PhotoSummary bareSummary() {
    // The counterpart of fullSummary: no time, duration or location. The two flags are the other
    // way round, not favorite but hidden, so a mix-up of these neighbouring values would show in
    // one fixture or the other.
    return PhotoSummary{"photo_b", std::nullopt, PhotoMediaType::photo, 4, 3, std::nullopt, false,
                        true,      {},           std::nullopt};
}
// The three absent optionals leave no key at all, not even a null, while the empty subtypes list
// is still written as [].
const std::string kBareSummary =
    R"({"favorite":false,"height":3,"hidden":true,"mediaType":"PHOTO","photoId":"photo_b",)"
    R"("subtypes":[],"width":4})";

// The slashes in the data and in the MIME type must be written plainly. JSON also allows them
// escaped with a backslash, but that would not match the text below.
const PhotoImage kImage{"image/jpeg", "/9j/AA==", 640, 480};
const std::string kImageText =
    R"({"data":"/9j/AA==","height":480,"mimeType":"image/jpeg","width":640})";

TEST(PhotosRecordsTest, FullAndBareRecordsReadAndWrite) {
    // The values are positional, so they follow the declaration order of the fields; a new field
    // in the middle would shift the ones after it. The times are past the 32-bit range, so they
    // also show that milliseconds are not cut short.
    SearchPhotosArguments search{"album_1",
                                 1600000000000,
                                 1700000000000,
                                 true,
                                 PhotoMediaType::livePhoto,
                                 std::vector{PhotoSubtype::livePhoto, PhotoSubtype::hdr},
                                 true,
                                 NearPlace{48.8566, 2.3522, 5},
                                 "beach",
                                 PhotoSort::oldest,
                                 "photo_z",
                                 25};
    runJsonCases({
        exactRoundTrip("PhotoLocation", R"({"latitude":-33.8688,"longitude":151.2093})",
                       PhotoLocation{-33.8688, 151.2093}),
        exactRoundTrip("ListAlbumsArguments full", R"({"limit":20,"query":"Trip"})",
                       ListAlbumsArguments{"Trip", 20}),
        exactRoundTrip("ListAlbumsArguments bare", "{}", ListAlbumsArguments{}),
        exactRoundTrip("NearPlace", R"({"latitude":1.5,"longitude":-2.25,"radiusKilometers":0.5})",
                       NearPlace{1.5, -2.25, 0.5}),
        exactRoundTrip("SearchPhotosArguments full",
                       R"({"albumId":"album_1","beforePhotoId":"photo_z","favoritesOnly":true,)"
                       R"("hasLocation":true,"limit":25,"mediaType":"LIVE_PHOTO",)"
                       R"("near":{"latitude":48.8566,"longitude":2.3522,"radiusKilometers":5},)"
                       R"("sinceMilliseconds":1600000000000,"sort":"OLDEST",)"
                       R"("subtypes":["LIVE_PHOTO","HDR"],"text":"beach",)"
                       R"("untilMilliseconds":1700000000000})",
                       search),
        exactRoundTrip("SearchPhotosArguments bare", "{}", SearchPhotosArguments{}),
        exactRoundTrip("GetPhotosArguments", R"({"photoIds":["photo_a","photo_b"]})",
                       GetPhotosArguments{{"photo_a", "photo_b"}}),
        exactRoundTrip("GetPhotosArguments empty", R"({"photoIds":[]})", GetPhotosArguments{}),
        exactRoundTrip("CreateAlbumArguments", "{\"name\":\"Summer \xC3\xA9t\xC3\xA9\"}",
                       CreateAlbumArguments{"Summer \xC3\xA9t\xC3\xA9"}),
        exactRoundTrip("AddToAlbumArguments", R"({"albumId":"album_1","photoIds":["photo_a"]})",
                       AddToAlbumArguments{"album_1", {"photo_a"}}),
        exactRoundTrip(
            "AlbumSummary in folders",
            R"({"albumId":"album_1","canAdd":true,"count":42,"folderPath":["Trips","2024"],)"
            R"("kind":"SMART","name":"Paris"})",
            AlbumSummary{"album_1", "Paris", PhotoAlbumKind::smart, 42, true, {"Trips", "2024"}}),
        exactRoundTrip("AlbumSummary at the top",
                       R"({"albumId":"album_2","canAdd":false,"count":0,"folderPath":[],)"
                       R"("kind":"SHARED","name":""})",
                       AlbumSummary{"album_2", "", PhotoAlbumKind::shared, 0, false, {}}),
        exactRoundTrip(
            "ListAlbumsResult",
            R"({"albums":[{"albumId":"a","canAdd":false,"count":1,"folderPath":[],)"
            R"("kind":"ALBUM","name":"n"}]})",
            ListAlbumsResult{{AlbumSummary{"a", "n", PhotoAlbumKind::album, 1, false, {}}}}),
        exactRoundTrip("ListAlbumsResult empty", R"({"albums":[]})", ListAlbumsResult{}),
        exactRoundTrip("PhotoSummary full", kFullSummary, fullSummary()),
        exactRoundTrip("PhotoSummary bare", kBareSummary, bareSummary()),
        exactRoundTrip("ContentIndexProgress", R"({"indexed":10,"total":250})",
                       ContentIndexProgress{10, 250}),
        exactRoundTrip("SearchPhotosResult full",
                       R"({"contentIndex":{"indexed":0,"total":0},"more":true,"photos":[)" +
                           kBareSummary + "]}",
                       SearchPhotosResult{{bareSummary()}, true, ContentIndexProgress{}}),
        exactRoundTrip("SearchPhotosResult without matches", R"({"more":false,"photos":[]})",
                       SearchPhotosResult{}),
        exactRoundTrip("PhotoImage", kImageText, kImage),
        exactRoundTrip("PhotoWithImage",
                       R"({"albumNames":["Paris"],"image":)" + kImageText + R"(,"photo":)" +
                           kFullSummary + "}",
                       PhotoWithImage{fullSummary(), {"Paris"}, kImage}),
        exactRoundTrip("SkippedPhoto",
                       R"({"code":"NOT_DOWNLOADED","message":"Not here.","photoId":"p"})",
                       SkippedPhoto{"p", ConnectorErrorCode::notDownloaded, "Not here."}),
        exactRoundTrip("GetPhotosResult",
                       R"({"photos":[{"albumNames":[],"image":)" + kImageText + R"(,"photo":)" +
                           kBareSummary +
                           R"(}],"skipped":[{"code":"NOT_FOUND","message":"m","photoId":"q"}]})",
                       GetPhotosResult{{PhotoWithImage{bareSummary(), {}, kImage}},
                                       {SkippedPhoto{"q", ConnectorErrorCode::notFound, "m"}}}),
        exactRoundTrip("GetPhotosResult empty", R"({"photos":[],"skipped":[]})", GetPhotosResult{}),
        exactRoundTrip("CreateAlbumResult", R"({"albumId":"album_9","albumName":"New"})",
                       CreateAlbumResult{"album_9", "New"}),
        exactRoundTrip("AddToAlbumResult", R"({"added":0,"albumId":"album_9","albumName":"New"})",
                       AddToAlbumResult{"album_9", "New", 0}),
    });
}

TEST(PhotosRecordsTest, LenientFormsRead) {
    // These texts go one way only: a default ListAlbumsArguments writes {}, for instance, not a
    // null limit. A null optional reads as absent, 50.0 is accepted for an integer because its
    // fraction is zero, and unknown keys are skipped even when they hold nested values. An unknown
    // error code becomes INTERNAL instead of failing, so a result with a newer code can still be
    // read; the other enumerations have no such fallback in these tests.
    runJsonCases({
        readsAs("null limit is no limit", R"({"limit":null})", ListAlbumsArguments{}),
        readsAs("null optionals are absent",
                R"({"albumId":null,"near":null,"subtypes":null,"sort":null,"text":null})",
                SearchPhotosArguments{}),
        readsAs("a whole number with a fraction part is an integer", R"({"limit":50.0})",
                ListAlbumsArguments{std::nullopt, 50}),
        readsAs("integers are numbers", R"({"latitude":1,"longitude":-2})", PhotoLocation{1, -2}),
        readsAs("escaped text", R"({"name":"Summer \u00e9t\u00e9"})",
                CreateAlbumArguments{"Summer \xC3\xA9t\xC3\xA9"}),
        readsAs("unknown keys are ignored", R"({"name":"n","colour":"RED","extra":{"a":[1]}})",
                CreateAlbumArguments{"n"}),
        readsAs("LIVE_PHOTO as media type and as subtype",
                R"({"mediaType":"LIVE_PHOTO","subtypes":["LIVE_PHOTO","HDR"]})",
                SearchPhotosArguments{
                    .mediaType = PhotoMediaType::livePhoto,
                    .subtypes = std::vector{PhotoSubtype::livePhoto, PhotoSubtype::hdr}}),
        readsAs("an unknown error code is INTERNAL",
                R"({"code":"QUOTA_EXCEEDED","message":"m","photoId":"p"})",
                SkippedPhoto{"p", ConnectorErrorCode::internalError, "m"}),
    });
}

TEST(PhotosRecordsTest, MalformedInputFailsTheWholeRecord) {
    // Nothing is converted to fit: "5" is not a number, 1 is not a Boolean and the case of
    // enumeration texts counts. A required field fails both when missing and when null, though an
    // empty photoIds list reads. An optional part must be complete once it is present, as near
    // without its radius shows, and one bad element fails the whole record around it. 1e19 is a
    // whole number but exceeds the signed 64-bit maximum of about 9.22e18. The INTERNAL fallback
    // covers unknown texts only, so the code 404 fails.
    runJsonCases({
        readFails<SearchPhotosArguments>("not an object", "[]"),
        readFails<SearchPhotosArguments>("sort in lower case", R"({"sort":"newest"})"),
        readFails<SearchPhotosArguments>("media type in mixed case",
                                         R"({"mediaType":"Live_Photo"})"),
        readFails<SearchPhotosArguments>("unknown subtype", R"({"subtypes":["HDR","SELFIE"]})"),
        readFails<SearchPhotosArguments>("subtypes not an array", R"({"subtypes":"HDR"})"),
        readFails<SearchPhotosArguments>("near without radius",
                                         R"({"near":{"latitude":1,"longitude":2}})"),
        readFails<SearchPhotosArguments>("fraction in limit", R"({"limit":2.5})"),
        readFails<SearchPhotosArguments>("text in limit", R"({"limit":"5"})"),
        readFails<SearchPhotosArguments>("integer out of range", R"({"sinceMilliseconds":1e19})"),
        readFails<SearchPhotosArguments>("number for a Boolean", R"({"favoritesOnly":1})"),
        readFails<ListAlbumsArguments>("fraction in limit", R"({"limit":20.5})"),
        readFails<ListAlbumsArguments>("number for a text", R"({"query":5})"),
        readFails<GetPhotosArguments>("missing photoIds", "{}"),
        readFails<GetPhotosArguments>("null photoIds", R"({"photoIds":null})"),
        readFails<GetPhotosArguments>("number among photoIds", R"({"photoIds":["a",1]})"),
        readFails<AddToAlbumArguments>("missing albumId", R"({"photoIds":["a"]})"),
        readFails<CreateAlbumArguments>("missing name", "{}"),
        readFails<PhotoLocation>("missing longitude", R"({"latitude":1})"),
        readFails<PhotoLocation>("text for a number", R"({"latitude":"1","longitude":2})"),
        readFails<AlbumSummary>("kind in lower case",
                                R"({"albumId":"a","canAdd":false,"count":1,"folderPath":[],)"
                                R"("kind":"album","name":"n"})"),
        readFails<PhotoSummary>("missing favorite",
                                R"({"height":3,"hidden":true,"mediaType":"PHOTO",)"
                                R"("photoId":"p","subtypes":[],"width":4})"),
        readFails<PhotoSummary>("fraction in width",
                                R"({"favorite":false,"height":3,"hidden":true,)"
                                R"("mediaType":"PHOTO","photoId":"p","subtypes":[],"width":4.5})"),
        readFails<SearchPhotosResult>("bad photo inside",
                                      R"({"more":false,"photos":[{"photoId":"p"}]})"),
        readFails<SkippedPhoto>("missing message", R"({"code":"NOT_FOUND","photoId":"p"})"),
        readFails<SkippedPhoto>("number for a code", R"({"code":404,"message":"m","photoId":"p"})"),
        readFails<PhotoImage>("fraction in height",
                              R"({"data":"","height":1.5,"mimeType":"image/png","width":1})"),
    });
}

TEST(PhotosRecordsTest, NonFiniteNumbersFailWriting) {
    // JSON has no way to write NaN or an infinity, so the writer has to fail rather than produce
    // text that no reader accepts.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The fixture functions return a new record each time, so spoiling one here leaves the other
    // tests' records alone.
    PhotoSummary video = fullSummary();
    video.durationSeconds = nan;
    PhotoSummary placed = bareSummary();
    placed.location = PhotoLocation{inf, 0};
    // The bad number may sit at any depth. In the search result it is in the second photo, after
    // one that can be written, and the whole write must still fail rather than drop that photo or
    // stop halfway with partial text.
    runJsonCases({
        writeFails("NaN location", PhotoLocation{nan, 0}),
        writeFails("infinite radius", NearPlace{0, 0, inf}),
        writeFails("NaN duration in a result",
                   SearchPhotosResult{{bareSummary(), video}, false, std::nullopt}),
        writeFails("infinite latitude in a summary", placed),
    });
}

}  // namespace
}  // namespace orvell

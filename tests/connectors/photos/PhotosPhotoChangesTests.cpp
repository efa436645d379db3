// set_photo_info, save_image and edit_photo through `handle`: the order of their checks, that a
// refusal changes and counts nothing, and what a saved image becomes.

#include <gtest/gtest.h>

#include "platform/crypto/Base64.hpp"
#include "tests/connectors/photos/PhotosConnectorHarness.hpp"

namespace orvell::photos {
namespace {

using namespace testing;
using Code = ConnectorErrorCode;

// Failures are compared whole, code and message together, so rewording a message in the connector
// breaks these rows even when the refusal itself is unchanged.
const ConnectorFailure kOnlyFourTypes{Code::invalidArgument,
                                      "Only JPEG, PNG, HEIC and WebP images can be saved."};
const ConnectorFailure kNotBase64{Code::invalidArgument, "data must be a base64 image."};
const ConnectorFailure kTooLarge{Code::invalidArgument, "The image is over 10 MB."};
const ConnectorFailure kLocationRefused{
    Code::sendNotAllowed,
    "The user's rules don't let this app see or set where photos were taken."};

// Callers vary the suffix, the size and the fill; the 16 by 12 default keeps the base64 short
// where the size doesn't matter.
std::string picture(const std::string& suffix, int width = 16, int height = 12,
                    orvell::testing::PictureRecipe::Fill fill = {}) {
    orvell::testing::PictureRecipe wanted;
    wanted.suffix = suffix;
    wanted.width = width;
    wanted.height = height;
    wanted.fill = fill;
    return orvell::testing::makePicture(wanted);
}

std::string base64(std::string_view bytes) {
    return base64Encode(toBytes(bytes));
}

// The base64 text broken into lines of 76 with a blank here and there.
std::string brokenOverLines(std::string_view bytes) {
    // The offset moves in steps of 76, and 76 leaves 1 when divided by 3, so every third line,
    // starting with the first, ends in a blank and CRLF (0, 228, ...) and the two between end in a
    // bare LF (76, 152). One text thus covers both kinds of line end as well as blanks.
    const std::string text = base64(bytes);
    std::string broken;
    for (std::size_t at = 0; at < text.size(); at += 76) {
        broken += text.substr(at, 76) + (at % 3 == 0 ? " \r\n" : "\n");
    }
    return broken;
}

// The data goes through writeJson, so line breaks in it are escaped. The extra text is pasted in
// as it stands and has to start with a comma and be valid JSON members.
std::string saveArguments(const std::string& data, const std::string& extra = "") {
    return "{\"data\":" + writeJson(JSONValue(data)) + extra + "}";
}

// Hidden assets are included so that an image stored as hidden would still be noticed after a
// refusal.
std::int64_t assetCount(Connector& c) {
    LibraryQuery everything;
    everything.includeHidden = true;
    return c.library->assets(everything, PositionRange{0, 1000}).total;
}

// EXPECT lets the test run on after a failure, so an empty result has to give a blank asset;
// calling front() on an empty vector would be undefined.
LibraryAsset assetOf(Connector& c, const std::string& local) {
    const std::vector<LibraryAsset> found = c.library->assets({local}, true);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? LibraryAsset{} : found.front();
}

// openRules alone leaves saving refused, which SaveImageChecksItsRuleBeforeTheData relies on.
PhotosRules savingRules() {
    PhotosRules rules = openRules();
    rules.allowSaving = true;
    return rules;
}

TEST(PhotosPhotoChangesTest, SaveImageTakesOnlySmallEnoughImagesOfFourTypes) {
    Connector c;
    c.rules({savingRules()});
    // Noise compresses poorly, which leaves plenty of pixel data for the row that drops the last
    // 64 bytes.
    const std::string jpeg = picture(".jpg", 64, 48, orvell::testing::PictureRecipe::Fill::noise);
    // Zeros pad the small JPEG to exactly the maximum. This needs an image shorter than the limit,
    // since resize would otherwise cut it.
    std::string exactlyTheLimit = jpeg;
    exactlyTheLimit.resize(SaveImageArguments::maximumBytes, '\0');  // after the end of the image
    // Adding the char appends one real zero byte; an empty string literal would append nothing and
    // leave the size at the limit.
    std::string overTheLimit = exactlyTheLimit + '\0';
    struct Row {
        std::string name;
        std::string data;
        std::optional<ConnectorFailure> expected;
    };
    // Where a row could fail in more than one way, its expected failure fixes which check answers.
    // Empty data and bare line breaks count as bad base64, not as an unknown image type. "Zm9vYg="
    // has one fill sign where its last group needs two.
    const Row rows[] = {
        {"GIF", base64(picture(".gif")), kOnlyFourTypes},
        {"PDF", base64("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n"), kOnlyFourTypes},
        {"AVIF", base64(picture(".avif")), kOnlyFourTypes},
        {"a JPEG cut inside its header", base64(jpeg.substr(0, 100)), kOnlyFourTypes},
        {"text", base64("just some words"), kOnlyFourTypes},
        {"not base64", "@@@@", kNotBase64},
        {"incomplete fill", "Zm9vYg=", kNotBase64},
        {"nothing", "", kNotBase64},
        {"only line breaks", "\n\r\n", kNotBase64},
        {"one byte over 10 MiB", base64(overTheLimit), kTooLarge},
        {"exactly 10 MiB", base64(exactlyTheLimit), std::nullopt},
        {"base64 broken over lines", brokenOverLines(jpeg), std::nullopt},
        {"PNG", base64(picture(".png")), std::nullopt},
        {"WebP", base64(picture(".webp")), std::nullopt},
        {"HEIC", base64(picture(".heic")), std::nullopt},
        // The header is whole; the decoder shows what is missing of the pixels as grey.
        {"a JPEG cut in its pixel data", base64(jpeg.substr(0, jpeg.size() - 64)), std::nullopt},
    };
    // The rows share one connector, so the change log grows over the whole table and is compared
    // with a running total. Six rows are accepted, so the daily cap in the rules must leave room
    // for six changes.
    std::int64_t saved = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, because images saved by earlier rows stay in the library.
        const std::int64_t before = assetCount(c);
        const ResultFrame result = c.call("save_image", saveArguments(row.data));
        EXPECT_EQ(failureOf(result), row.expected);
        saved += row.expected ? 0 : 1;
        // A refusal stores and counts nothing.
        EXPECT_EQ(assetCount(c), before + (row.expected ? 0 : 1));
        EXPECT_EQ(static_cast<std::int64_t>(c.changeLog().size()), saved);
    }
}

TEST(PhotosPhotoChangesTest, ASavedPhotoOpensToTheNewAssetInItsAlbumAndRaisesNoEvent) {
    Connector c;
    c.rules({savingRules()});
    EXPECT_TRUE(c.connector.scanForNewPhotos().empty());  // starts tracking
    const JSONObject created = c.success("create_album", "{\"name\":\"Saved\"}");
    const std::string albumId = *created.find("albumId")->ifString();
    // The answer carries the id made for the app, while the library knows albums by local
    // identifier, so the codec has to turn it back before the membership check below.
    const std::string album = *c.codec().albumLocalIdentifier(albumId);

    // The odd 123 milliseconds show that the part below a second survives the trip through the
    // library's time in seconds.
    const std::int64_t takenAt = 1'700'000'000'123;
    const JSONObject result = c.success(
        "save_image", saveArguments(base64(picture(".png", 20, 10)),
                                    ",\"albumId\":\"" + albumId +
                                        "\",\"takenAtMilliseconds\":" + std::to_string(takenAt)));
    EXPECT_EQ(*result.find("albumName"), JSONValue("Saved"));
    const std::optional<std::string> local =
        c.codec().photoLocalIdentifier(*result.find("photoId")->ifString());
    ASSERT_TRUE(local.has_value());
    const LibraryAsset asset = assetOf(c, *local);
    EXPECT_EQ(asset.pixelWidth, 20);
    EXPECT_EQ(asset.pixelHeight, 10);
    // The date is held in seconds, and 1700000000.123 has no exact binary form, so it is turned
    // back into whole milliseconds before comparing.
    EXPECT_EQ(PhotosConnector::wholeMilliseconds(*asset.creationDate), takenAt);
    EXPECT_EQ(c.library->memberIdentifiers(album), std::set<std::string>{*local});
    EXPECT_EQ(c.changeLog().size(), 2u);  // the album and the image
    // The connector remembers its own images until a scan has passed over them; this is what lets
    // the scan below tell them from the user's photos.
    EXPECT_EQ(c.connector.savedByConnector(), std::set<std::string>{*local});

    // Without an album the answer names none. Only the photo the person added raises an event.
    const JSONObject loose = c.success("save_image", saveArguments(base64(picture(".jpg"))));
    EXPECT_EQ(loose.find("albumName"), nullptr);
    const std::string theirs = c.add(0);
    // Three photos are new since the first scan: the two saved through the connector and this one.
    // The scan skips the first two and then forgets them, which is why savedByConnector ends up
    // empty.
    const std::vector<EventFrame> events = c.connector.scanForNewPhotos();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventId, c.photoId(theirs));
    EXPECT_TRUE(c.connector.savedByConnector().empty());
}

TEST(PhotosPhotoChangesTest, SaveImageChecksItsRuleBeforeTheData) {
    Connector c;
    c.rules({openRules()});
    // The data is bad base64 as well, so getting sendNotAllowed proves that the permission is
    // looked at first.
    EXPECT_EQ(failureOf(c.call("save_image", saveArguments("@@@@"))),
              (ConnectorFailure{Code::sendNotAllowed,
                                "The user hasn't let this app save images into the library. They "
                                "can allow it in Orvell."}));
    PhotosRules capped = savingRules();
    // With a cap of 0 even the first change goes over it. Saving is allowed and the image is good
    // here, so only the cap can refuse.
    capped.changesPerDay = 0;
    c.rules({capped});
    EXPECT_EQ(failureOf(c.call("save_image", saveArguments(base64(picture(".jpg"))))),
              (ConnectorFailure{Code::rateLimited,
                                "The user lets this app make 0 changes a day in Photos, and this "
                                "would pass it. Tell the user; don't retry."}));
    EXPECT_EQ(assetCount(c), 0);
}

TEST(PhotosPhotoChangesTest, SetPhotoInfoAsksForLocationRightsOnlyForPlaces) {
    Connector c;
    // The photo starts with a place, so the test can tell a place left alone from one removed or
    // replaced.
    const std::string photo = c.add(1, [](StandInAsset& asset) {
        asset.location = PhotoLocation{10, 20};
    });
    // A bare JSON member without braces, ready to be joined with others in each row.
    const std::string id = "\"photoId\":\"" + c.photoId(photo) + "\"";
    PhotosRules rules = openRules();
    rules.allowInfoChanges = true;
    c.rules({rules});
    struct Row {
        std::string arguments;
        ConnectorFailure expected;
    };
    // A clearLocation of false counts as giving nothing, the same as leaving it out. The last row
    // gives only a time, so it passes the place check without the right and gets as far as looking
    // up the photo.
    const Row refusedWithoutPlaces[] = {
        {"{" + id + ",\"clearLocation\":false}",
         {Code::invalidArgument, "Give takenAtMilliseconds, location or clearLocation."}},
        {"{" + id + "}",
         {Code::invalidArgument, "Give takenAtMilliseconds, location or clearLocation."}},
        {"{" + id + ",\"clearLocation\":true}", kLocationRefused},
        // The permission comes before the coordinates.
        {"{" + id + ",\"location\":{\"latitude\":95,\"longitude\":0}}", kLocationRefused},
        {"{\"photoId\":\"photo_nope\",\"takenAtMilliseconds\":5}",
         {Code::notFound, "photo_nope isn't a photo on this Mac."}},
    };
    for (const Row& row : refusedWithoutPlaces) {
        SCOPED_TRACE(row.arguments);
        EXPECT_EQ(failureOf(c.call("set_photo_info", row.arguments)), row.expected);
    }
    EXPECT_TRUE(c.changeLog().empty());

    // Only a time needs no place rights.
    EXPECT_EQ(c.success("set_photo_info", "{" + id + ",\"takenAtMilliseconds\":1500}"),
              *readJson("{\"changed\":1}").ifObject());
    // 1500 milliseconds are stored as 1.5 seconds, and the place set at the start must come
    // through the change untouched.
    EXPECT_EQ(assetOf(c, photo).creationDate, 1.5);
    EXPECT_EQ(assetOf(c, photo).location, (PhotoLocation{10, 20}));

    // The same photo id now passes the permission check, so the coordinates themselves are judged.
    rules.allowLocation = true;
    c.rules({rules});
    // Each value lies outside one bound: 95 is above 90, -90.5 is below -90 and 180.01 is above
    // 180.
    for (const std::string bad :
         {"{\"latitude\":95,\"longitude\":0}", "{\"latitude\":-90.5,\"longitude\":0}",
          "{\"latitude\":0,\"longitude\":180.01}"}) {
        EXPECT_EQ(failureOf(c.call("set_photo_info", "{" + id + ",\"location\":" + bad + "}")),
                  (ConnectorFailure{Code::invalidArgument,
                                    "location needs a latitude from -90 to 90 and a longitude "
                                    "from -180 to 180."}))
            << bad;
    }
    // A place given wins over clearing it; clearing alone removes it.
    c.success(
        "set_photo_info",
        "{" + id + ",\"location\":{\"latitude\":-90,\"longitude\":180},\"clearLocation\":true}");
    // -90 and 180 are the outermost values and are accepted, so both ranges include their ends.
    EXPECT_EQ(assetOf(c, photo).location, (PhotoLocation{-90, 180}));
    c.success("set_photo_info", "{" + id + ",\"clearLocation\":true}");
    EXPECT_EQ(assetOf(c, photo).location, std::nullopt);
    // Three changes count: the time, the place and the clearing. The refused coordinates in
    // between add nothing.
    EXPECT_EQ(c.changeLog().size(), 3u);
}

TEST(PhotosPhotoChangesTest, EditPhotoChecksTheEditBeforeThePhoto) {
    Connector c;
    // The sides differ so that a quarter turn shows in the size.
    const std::string photo =
        c.add(1, [](StandInAsset& asset) { asset.bytes = picture(".jpg", 40, 20); });
    PhotosRules rules = openRules();
    c.rules({rules});
    // Three things are wrong at once here: no permission, an empty edit and an unknown photo. The
    // calls that follow put them right one at a time, so each answer shows which check comes next:
    // permission, then the edit, then the photo.
    EXPECT_EQ(failureOf(c.call("edit_photo", "{\"photoId\":\"photo_nope\",\"edit\":{}}")),
              (ConnectorFailure{Code::sendNotAllowed,
                                "The user hasn't let this app edit photos. They can allow it in "
                                "Orvell."}));
    rules.allowEdits = true;
    c.rules({rules});
    EXPECT_EQ(failureOf(c.call("edit_photo", "{\"photoId\":\"photo_nope\",\"edit\":{}}")),
              (ConnectorFailure{Code::invalidArgument, "Say what to change."}));
    EXPECT_EQ(failureOf(c.call("edit_photo",
                               "{\"photoId\":\"photo_nope\",\"edit\":{\"rotateDegrees\":90}}")),
              (ConnectorFailure{Code::notFound, "photo_nope isn't a photo on this Mac."}));
    EXPECT_TRUE(c.changeLog().empty());

    EXPECT_EQ(c.success("edit_photo", "{\"photoId\":\"" + c.photoId(photo) +
                                          "\",\"edit\":{\"rotateDegrees\":90}}"),
              *readJson("{\"changed\":1}").ifObject());
    const LibraryAsset edited = assetOf(c, photo);
    // Turning 40 by 20 through 90 degrees gives 20 by 40.
    EXPECT_EQ(edited.pixelWidth, 20);
    EXPECT_EQ(edited.pixelHeight, 40);
    EXPECT_EQ(c.changeLog().size(), 1u);
}

}  // namespace
}  // namespace orvell::photos

/*
 * Pins down how the photos rule set moves between JSON and memory: the exact text of its defaults,
 * the values reading corrects, the ones it takes as given and the ones that make the read fail.
 * The accepting table changes a copy of the defaults for each row, and the failing table also
 * checks the key path of the error. Correction belongs to reading alone, so the last test writes
 * numbers out of range unchanged and sees them adjusted only on the way back in.
 */
#include "kit/protocol/policy/PhotosRules.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/policy/ConnectorRuleSet.hpp"
#include "tests/kit/protocol/policy/RuleSetTesting.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

using Rules = PhotosRules;

// Checked at compile time, so a PhotosRules that no longer meets the concept stops this test from
// building instead of failing when it runs.
static_assert(ConnectorRuleSet<PhotosRules>);

TEST(PhotosRulesTest, DefaultsAreWrittenWithEveryKey) {
    // The comparison is on the whole text, so key order (alphabetical, inside "albums" too) and
    // the absence of spaces count as well. Adding, renaming or dropping a rule has to be matched
    // here.
    EXPECT_EQ(encodeJson(PhotosRules::defaults),
              R"({"albumChanges":"OWN","albums":{"albumIds":[],"mode":"CHOSEN"},)"
              R"("allowCameraDetails":false,"allowContentSearch":true,"allowDelete":false,)"
              R"("allowEdits":false,"allowFavorites":true,"allowHide":false,)"
              R"("allowInfoChanges":false,"allowLocation":false,"allowSaving":false,)"
              R"("changesPerDay":100,"hiddenAlbumIds":[],"imagePixels":1024,)"
              R"("includeHiddenPhotos":false,"includeScreenshots":false,"maxPhotosPerCall":4,)"
              R"("thumbnailPixels":512,"windowDays":365})");
    EXPECT_EQ(PhotosRules::maximumPhotosPerCall, 10);
    EXPECT_EQ(PhotosRules::maximumChangesPerDay, 1000);
    // Comparing arrays pins the ascending order and the number of choices, not only their values.
    EXPECT_EQ(PhotosRules::imagePixelChoices, (std::array<std::int64_t, 3>{512, 1024, 1568}));
    EXPECT_EQ(PhotosRules::thumbnailPixelChoices, (std::array<std::int64_t, 3>{256, 384, 512}));
}

TEST(PhotosRulesTest, ReadingBringsCountsAndSizesIntoRange) {
    struct Case {
        const char* key;
        std::int64_t given;
        std::int64_t read;
    };
    // Counts are clamped to their range, but sizes go down to the largest choice that is not above
    // the value: 1567 becomes 1024 although 1568 is nearer, and 383 becomes 256. Below the
    // smallest choice the smallest is used, so 100 becomes 512. The INT64 rows would show a
    // correction that overflows or wraps.
    const Case cases[] = {
        {"maxPhotosPerCall", 0, 1},       {"maxPhotosPerCall", -5, 1},
        {"maxPhotosPerCall", 7, 7},       {"maxPhotosPerCall", 10, 10},
        {"maxPhotosPerCall", 25, 10},     {"imagePixels", -1, 512},
        {"imagePixels", 100, 512},        {"imagePixels", 1023, 512},
        {"imagePixels", 1024, 1024},      {"imagePixels", 1500, 1024},
        {"imagePixels", 1567, 1024},      {"imagePixels", 1568, 1568},
        {"imagePixels", 4000, 1568},      {"thumbnailPixels", 0, 256},
        {"thumbnailPixels", 383, 256},    {"thumbnailPixels", 384, 384},
        {"thumbnailPixels", 511, 384},    {"thumbnailPixels", 512, 512},
        {"thumbnailPixels", 9999, 512},   {"changesPerDay", 0, 1},
        {"changesPerDay", -3, 1},         {"changesPerDay", 250, 250},
        {"changesPerDay", 5000, 1000},    {"maxPhotosPerCall", INT64_MIN, 1},
        {"imagePixels", INT64_MAX, 1568},
    };
    for (const Case& c : cases) {
        const JSONValue object = JSONObject{{c.key, JSONValue(c.given)}};
        // Writing the rules out again lets one table check different fields by key instead of by
        // member. This works because writing changes no numbers, so what is found is what reading
        // stored.
        const JSONValue read = toJson(fromJson<Rules>(object));
        EXPECT_EQ(read.find(c.key)->ifNumber()->exact, c.read) << c.key << " " << c.given;
    }
}

TEST(PhotosRulesTest, ReadingKeepsDefaultsAndForgivesOnlyAlbumChanges) {
    // A missing key keeps its default, and so does null, with one exception: windowDays. There a
    // missing key keeps 365 while null clears the optional, which is why the long row of nulls
    // leaves that key out. Texts for albumChanges are matched by case, so "visible" is as
    // unreadable as "EVERY".
    expectRulesRead<Rules>({
        {"{}", {}},
        {R"({"windowDays":null})", [](Rules& r) { r.windowDays.reset(); }},
        // Kept as read: the connector treats a negative window as closed.
        {R"({"windowDays":-1})", [](Rules& r) { r.windowDays = -1; }},
        {R"({"windowDays":0})", [](Rules& r) { r.windowDays = 0; }},
        {R"({"albums":null,"hiddenAlbumIds":null,"includeHiddenPhotos":null,)"
         R"("includeScreenshots":null,"allowLocation":null,"maxPhotosPerCall":null,)"
         R"("imagePixels":null,"thumbnailPixels":null,"allowCameraDetails":null,)"
         R"("allowContentSearch":null,"allowFavorites":null,"albumChanges":null,"allowHide":null,)"
         R"("allowInfoChanges":null,"allowSaving":null,"allowEdits":null,"allowDelete":null,)"
         R"("changesPerDay":null})",
         {}},
        {R"({"albumChanges":"VISIBLE"})",
         [](Rules& r) { r.albumChanges = PhotosAlbumChanges::visible; }},
        // An unreadable albumChanges is OWN, and the rest of the object is still read.
        {R"({"albumChanges":"EVERY","allowHide":true})", [](Rules& r) { r.allowHide = true; }},
        {R"({"albumChanges":"visible","allowEdits":true})", [](Rules& r) { r.allowEdits = true; }},
        {R"({"albumChanges":3,"allowSaving":true})", [](Rules& r) { r.allowSaving = true; }},
        {R"({"albumChanges":{},"allowDelete":true})", [](Rules& r) { r.allowDelete = true; }},
        {R"({"albums":{"mode":"ALL","albumIds":["a","a"]},"hiddenAlbumIds":["h"]})",
         [](Rules& r) {
             // The repeated id stays, because reading keeps lists as given and does not turn them
             // into sets.
             r.albums = {PhotosAlbumsMode::all, {"a", "a"}};
             r.hiddenAlbumIds = {"h"};
         }},
        {R"({"includeHiddenPhotos":true,"includeScreenshots":true,"allowLocation":true,)"
         R"("allowCameraDetails":true,"allowContentSearch":false,"allowFavorites":false,)"
         R"("allowInfoChanges":true})",
         [](Rules& r) {
             // Each flag here gets the opposite of its default, so one that was ignored in reading
             // would show up as a difference.
             r.includeHiddenPhotos = true;
             r.includeScreenshots = true;
             r.allowLocation = true;
             r.allowCameraDetails = true;
             r.allowContentSearch = false;
             r.allowFavorites = false;
             r.allowInfoChanges = true;
         }},
    });
}

TEST(PhotosRulesTest, WrongKindsAndUnknownModesFailTheRuleSet) {
    // "albums" may be missing or null, but once it is an object both of its keys are required, and
    // an unknown mode fails where an unknown albumChanges would not. Numbers must be whole and fit
    // the integer type, hence 2.5 and 1e30. The empty path for "[]" means the error points at the
    // rules as a whole.
    expectRulesFail<Rules>({
        {R"({"albums":{"mode":"ALL"}})", "albums.albumIds"},
        {R"({"albums":{"albumIds":[]}})", "albums.mode"},
        {R"({"albums":{"mode":"ALL_DIRECT","albumIds":[]}})", "albums.mode"},
        {R"({"albums":"ALL"})", "albums"},
        {R"({"maxPhotosPerCall":2.5})", "maxPhotosPerCall"},
        {R"({"imagePixels":"1024"})", "imagePixels"},
        {R"({"changesPerDay":1e30})", "changesPerDay"},
        {R"({"windowDays":"365"})", "windowDays"},
        {R"({"allowDelete":"false"})", "allowDelete"},
        {R"({"hiddenAlbumIds":[null]})", "hiddenAlbumIds[0]"},
        {"[]", ""},
    });
}

TEST(PhotosRulesTest, BuildingAndWritingNeitherClampNorSnap) {
    Rules rules;
    rules.maxPhotosPerCall = 50;
    rules.imagePixels = 700;
    rules.changesPerDay = 0;
    rules.windowDays.reset();
    const std::string text = encodeJson(rules);
    EXPECT_NE(text.find(R"("maxPhotosPerCall":50)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("imagePixels":700)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("windowDays":null)"), std::string::npos) << text;
    const Rules back = decodeJson<Rules>(text);
    // The same text that carried 50, 700 and 0 comes back as 10, 512 and 1.
    EXPECT_EQ(back.maxPhotosPerCall, 10);
    EXPECT_EQ(back.imagePixels, 512);
    EXPECT_EQ(back.changesPerDay, 1);
    // An unset window has to be written as an explicit null. If the key were left out, reading
    // would bring back the default of 365 days.
    EXPECT_EQ(back.windowDays, std::nullopt);

    // Only values that reading leaves alone can survive a round trip, so the sizes here are taken
    // from the two lists of choices.
    Rules inRange;
    inRange.albums = {PhotosAlbumsMode::all, {"album:1"}};
    inRange.albumChanges = PhotosAlbumChanges::visible;
    inRange.imagePixels = 1568;
    inRange.thumbnailPixels = 256;
    expectReadsBack(inRange);
}

}  // namespace
}  // namespace orvell

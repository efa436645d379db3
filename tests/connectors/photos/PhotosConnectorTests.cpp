#include "connectors/photos/PhotosConnector.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "tests/connectors/photos/ScriptedPhotoLibrary.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

using testing::ScriptedPhotoLibrary;
using Code = ConnectorErrorCode;

// The fixed present from which the tests count back. It is in seconds, so the tests multiply by
// 1000 wherever the connector works in milliseconds.
constexpr PhotoTime kNow = 1'800'000'000;
constexpr double kDay = 86'400;

// Hides nothing by album or by age, so a test that narrows one rule knows that this rule caused
// the result.
PhotosRules openRules() {
    PhotosRules rules;
    rules.albums.mode = PhotosAlbumsMode::all;
    rules.windowDays = std::nullopt;
    return rules;
}

// A static local keeps the picture after the first call; the photos in these tests differ in their
// dates and details and not in their bytes.
std::string smallJpeg() {
    static const std::string bytes = [] {
        orvell::testing::PictureSpec spec;
        spec.width = 8;
        spec.height = 6;
        return orvell::testing::makePicture(spec);
    }();
    return bytes;
}

// Members are built from top to bottom and destroyed the other way round, so the connector goes
// before the library it uses, and the folder goes last. It must not be copied or moved, because
// the clock function keeps its address.
struct Connector {
    orvell::testing::TemporaryFolder temporary;
    std::filesystem::path folder = temporary / "Photos Library";
    StandInPhotoLibraryBuilder builder{folder};
    std::shared_ptr<ScriptedPhotoLibrary> library =
        std::make_shared<ScriptedPhotoLibrary>(std::make_shared<StandInPhotoLibrary>(folder));
    std::shared_ptr<PhotosStateStore> store = std::make_shared<PhotosStateStore>(std::nullopt);
    std::shared_ptr<PhotoContentIndex> index = std::make_shared<PhotoContentIndex>(std::nullopt);
    PhotoTime now = kNow;
    PhotosConnector connector{
        PhotosConnectorParts{library, store, index, {}, [this] { return now; }}};

    // A photo made `daysAgo` days before now; `change` adjusts it first.
    std::string add(double daysAgo, const std::function<void(StandInAsset&)>& change = {}) {
        StandInAsset asset;
        asset.bytes = smallJpeg();
        asset.fileName = "IMG.JPG";
        // Parts of a day are allowed, which lets tests place photos less than a millisecond apart.
        asset.creationDate = kNow - daysAgo * kDay;
        if (change) {
            change(asset);
        }
        return builder.addAsset(asset);
    }

    // Uses the key held in the store now, so a test can encode a photo that doesn't exist and
    // still get a well-formed identifier.
    PhotoIdentifierCodec codec() const {
        return PhotoIdentifierCodec(store->state().identifierKey);
    }
    std::string photoId(const std::string& local) const { return codec().photoId(local); }

    // Takes the rules by value, so changing a rule afterwards has no effect until this is called
    // again.
    void rules(std::vector<PhotosRules> ruleSets, AccessLevel access = AccessLevel::write) {
        ConnectorPoliciesFrame<PhotosRules> frame{ConnectorID::photos, {}};
        for (PhotosRules& rules : ruleSets) {
            // All the sets go to one app under one access level; tests use this to see how several
            // sets combine.
            frame.agents.push_back(AgentPolicy<PhotosRules>{"app", "App", access, rules});
        }
        connector.setPolicies(frame);
    }

    ResultFrame call(const std::string& tool, const std::string& arguments = "{}",
                     bool withApp = true) {
        CallFrame frame;
        frame.id = "c1";
        frame.connector = ConnectorID::photos;
        frame.tool = tool;
        frame.arguments = *readJson(arguments).ifObject();
        // Without an app the frame carries no agent, which stands for a call made by the person.
        if (withApp) {
            frame.agent = CallAgent{"app", "App"};
        }
        return connector.handle(frame);
    }

    // For calls that are expected to work. A failure is reported with the tool's name and message,
    // and the test goes on with an empty object.
    JSONObject success(const std::string& tool, const std::string& arguments = "{}") {
        const ResultFrame result = call(tool, arguments);
        if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
            ADD_FAILURE() << tool << ": " << failure->message;
            return {};
        }
        return *result.outcome.ifSuccess();
    }

    // One entry for each logged change, in milliseconds. An app that has changed nothing gives an
    // empty list.
    std::vector<std::int64_t> changeLog() {
        const auto state = store->state();
        const auto found = state.changeLog.find("app");
        return found == state.changeLog.end() ? std::vector<std::int64_t>{} : found->second;
    }
};

// Turns a result into something that can be compared with an expected failure, or with nothing
// when the call should succeed.
std::optional<ConnectorFailure> failureOf(const ResultFrame& result) {
    if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
        return *failure;
    }
    return std::nullopt;
}

// Puts a comma before each identifier except the first, so a single one has no comma and an empty
// list stays valid JSON.
std::string idsJson(const std::vector<std::string>& ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        text += (i ? ",\"" : "\"") + ids[i] + "\"";
    }
    return text + "]";
}

// Several rows break two conditions at once, and the expected failure shows which is checked
// first. Together they give the order: the tool's name, access to the library, an app where the
// tool needs one, rules for that app, and only then the arguments.
TEST(PhotosConnectorTest, ChecksACallInOrder) {
    const std::string noRules = "This Mac has no Photos rules for this app.";
    const std::string permission =
        "Orvell Photos needs access to Photos (System Settings › Privacy & Security › Photos).";
    // One of the rows below refers to this object instead of copying it, so it has to live until
    // the loop has run.
    PhotosRules noFavorites = openRules();
    noFavorites.allowFavorites = false;
    struct Row {
        std::string name;
        std::function<void(Connector&)> setUp;
        std::string tool;
        std::string arguments;
        bool withApp;
        // Nothing here means that the call has to succeed.
        std::optional<ConnectorFailure> expected;
    };
    // An app without rules gets the same message for every tool, but the code differs: a tool that
    // writes fails with sendNotAllowed and one that reads with hiddenByRules. The last row expects
    // a failure of the tool itself, which shows that every check before it was passed.
    const Row rows[] = {
        {"unknown tool before permission",
         [](Connector& c) { c.library->access = PhotosAuthorization::denied; }, "photos_search",
         "{}", true,
         ConnectorFailure{Code::invalidArgument, "Photos has no tool named photos_search."}},
        {"permission refused, even without an app",
         [](Connector& c) { c.library->access = PhotosAuthorization::restricted; }, "list_albums",
         "{}", false, ConnectorFailure{Code::needsPermission, permission}},
        {"never asked",
         [](Connector& c) { c.library->access = PhotosAuthorization::notDetermined; },
         "search_photos", "{}", true, ConnectorFailure{Code::needsPermission, permission}},
        {"a tool without an app", [](Connector&) {}, "view_photos", "{}", false,
         ConnectorFailure{Code::invalidArgument, "view_photos needs an app."}},
        {"albums without an app and without rules", [](Connector&) {}, "list_albums", "{}", false,
         std::nullopt},
        {"no rules for a write tool", [](Connector&) {}, "create_album", "{\"name\":\"x\"}", true,
         ConnectorFailure{Code::sendNotAllowed, noRules}},
        {"no rules for a read tool", [](Connector&) {}, "search_photos", "{}", true,
         ConnectorFailure{Code::hiddenByRules, noRules}},
        {"access off", [](Connector& c) { c.rules({openRules()}, AccessLevel::off); },
         "search_photos", "{}", true,
         ConnectorFailure{Code::hiddenByRules, "This app may not see Photos."}},
        {"arguments of the wrong type", [](Connector& c) { c.rules({openRules()}); },
         "set_favorite", "{\"photoIds\":5,\"favorite\":true}", true,
         ConnectorFailure{Code::invalidArgument, "The arguments don't match set_favorite."}},
        {"rules before arguments", [](Connector&) {}, "set_favorite", "{\"photoIds\":5}", true,
         ConnectorFailure{Code::sendNotAllowed, noRules}},
        {"read access may search", [](Connector& c) { c.rules({openRules()}, AccessLevel::read); },
         "search_photos", "{}", true, std::nullopt},
        {"read access may not change",
         [](Connector& c) { c.rules({openRules()}, AccessLevel::read); }, "set_favorite",
         "{\"photoIds\":[\"photo_x\"],\"favorite\":true}", true,
         ConnectorFailure{Code::sendNotAllowed,
                          "The user's rules don't let this app change Photos."}},
        {"one rule set without favourites",
         [&](Connector& c) {
             // One set allows favorites and one doesn't. The refusal shows that all sets have to
             // allow it, and that this is settled before anyone notices that photo_x names no
             // photo.
             c.rules({openRules(), noFavorites});
         },
         "set_favorite", "{\"photoIds\":[\"photo_x\"],\"favorite\":true}", true,
         ConnectorFailure{
             Code::sendNotAllowed,
             "The user hasn't let this app mark favorites. They can allow it in Orvell."}},
        {"limited access serves tools",
         [](Connector& c) {
             // Access to only some of the photos counts as access, so the tool answers as usual.
             c.library->access = PhotosAuthorization::limited;
             c.rules({openRules()});
         },
         "list_albums", "{}", true, std::nullopt},
        {"checks passed: the tool answers", [](Connector& c) { c.rules({openRules()}); },
         "view_video", "{\"photoId\":\"photo_x\"}", true,
         ConnectorFailure{Code::notFound, "No such photo on this Mac."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new connector for each row, so neither the rules nor the library access of one row
        // reach the next.
        Connector c;
        row.setUp(c);
        EXPECT_EQ(failureOf(c.call(row.tool, row.arguments, row.withApp)), row.expected);
    }
}

// Walks through every state of access: only limited and authorized make the connector ready, and
// only these two carry a scope. Restricted is reported as denied, since the manifest's status in
// both cases is the same.
TEST(PhotosConnectorTest, ManifestFollowsTheLibraryAccess) {
    struct Row {
        PhotosAuthorization access;
        ConnectorState state;
        std::optional<std::string> scope;
        PermissionStatus status;
    };
    const Row rows[] = {
        {PhotosAuthorization::notDetermined, ConnectorState::needsPermission, std::nullopt,
         PermissionStatus::notDetermined},
        {PhotosAuthorization::denied, ConnectorState::needsPermission, std::nullopt,
         PermissionStatus::denied},
        {PhotosAuthorization::restricted, ConnectorState::needsPermission, std::nullopt,
         PermissionStatus::denied},
        {PhotosAuthorization::limited, ConnectorState::ready, "limited", PermissionStatus::granted},
        {PhotosAuthorization::authorized, ConnectorState::ready, "all", PermissionStatus::granted},
    };
    // One connector serves all the rows, so the manifest has to follow the access at the time it
    // is asked for and can't keep an earlier answer.
    Connector c;
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.access));
        c.library->access = row.access;
        const ConnectorManifest manifest = c.connector.manifest();
        EXPECT_EQ(manifest.state, row.state);
        // Has to stop the test when it fails, because the lines below index the first permission.
        ASSERT_EQ(manifest.permissions.size(), 1u);
        EXPECT_EQ(manifest.permissions[0].kind, PermissionKind::photos);
        EXPECT_EQ(manifest.permissions[0].scope, row.scope);
        EXPECT_EQ(manifest.permissions[0].status, row.status);
        // The tools are listed in full even when access is refused; the state tells whether they
        // can be used.
        EXPECT_EQ(manifest.tools.size(), 18u);
        EXPECT_EQ(manifest.tools.front(), "list_albums");
        EXPECT_EQ(manifest.events, std::vector<std::string>{"photo.added"});
    }
}

TEST(PhotosConnectorTest, ChangesCountDistinctPhotosAgainstTheDailyCap) {
    Connector c;
    PhotosRules rules = openRules();
    // Hiding and deleting are allowed so that the refusals below come from the photos named and
    // from the cap.
    rules.allowHide = true;
    rules.allowDelete = true;
    rules.changesPerDay = 5;
    c.rules({rules});
    std::vector<std::string> favored;
    // Keeps the identifiers the library was given, to show that they arrive as local ones and
    // without duplicates.
    c.library->onSetFavorite = [&](const std::vector<std::string>& ids, bool) { favored = ids; };
    int hides = 0;
    c.library->onSetHidden = [&](const std::vector<std::string>&, bool) { ++hides; };
    const std::string one = c.add(1);
    const std::string two = c.add(2);

    // One photo named 150 times is one photo and one change.
    const std::vector<std::string> same(150, c.photoId(one));
    const JSONObject result =
        c.success("set_favorite", "{\"photoIds\":" + idsJson(same) + ",\"favorite\":true}");
    EXPECT_EQ(*result.find("changed"), JSONValue(std::int64_t{1}));
    EXPECT_EQ(favored, std::vector<std::string>{one});
    EXPECT_EQ(c.changeLog().size(), 1u);

    // 51 photos are too many to delete, and the library is not asked.
    std::vector<std::string> many;
    for (int i = 0; i < 51; ++i) {
        many.push_back(c.photoId("X" + std::to_string(i)));
    }
    // Taken before the refused call and compared after it, because earlier calls have already
    // looked photos up.
    const int lookups = c.library->assetLookups;
    EXPECT_EQ(failureOf(c.call("delete_photos", "{\"photoIds\":" + idsJson(many) + "}")),
              (ConnectorFailure{Code::invalidArgument, "Name 1 to 50 photos."}));
    EXPECT_EQ(c.library->assetLookups, lookups);
    // This identifier can't be opened, so the message names it. The next one is well formed but
    // belongs to no photo, and gets a general message instead.
    EXPECT_EQ(failureOf(c.call("hide_photos", "{\"photoIds\":[\"photo_nope\"],\"hidden\":true}")),
              (ConnectorFailure{Code::notFound, "photo_nope isn't a photo on this Mac."}));
    EXPECT_EQ(failureOf(c.call("hide_photos",
                               "{\"photoIds\":[\"" + c.photoId("X1") + "\"],\"hidden\":true}")),
              (ConnectorFailure{Code::notFound, "Some of those photos aren't on this Mac."}));

    // An entry exactly a day old no longer counts; four within the day plus two is too many.
    const std::int64_t nowMs = static_cast<std::int64_t>(kNow * 1000);
    // Five entries under a cap of five. The first is exactly 86,400,000 ms old and drops out,
    // which leaves four: two more photos would make six and are refused, while one makes five and
    // passes.
    c.store->update([&](PhotosConnectorState& state) {
        state.changeLog["app"] = {nowMs - 86'400'000, nowMs - 10, nowMs - 9, nowMs - 8, nowMs - 7};
    });
    const std::string both =
        "{\"photoIds\":" + idsJson({c.photoId(one), c.photoId(two)}) + ",\"hidden\":true}";
    EXPECT_EQ(failureOf(c.call("hide_photos", both)),
              (ConnectorFailure{Code::rateLimited,
                                "The user lets this app make 5 changes a day in Photos, and this "
                                "would pass it. Tell the user; don't retry."}));
    // The refused call must not reach the library, not even for the one photo that would have
    // fitted.
    EXPECT_EQ(hides, 0);
    c.success("hide_photos", "{\"photoIds\":[\"" + c.photoId(one) + "\"],\"hidden\":true}");
    // Four entries still within the day and the new one. If the old entry had been kept there
    // would be six.
    EXPECT_EQ(c.changeLog().size(), 5u);

    // A deletion the person refuses logs nothing.
    c.store->update([](PhotosConnectorState& state) { state.changeLog.clear(); });
    // Makes the library answer as it does when the person declines.
    c.library->onDeleteAssets = [](const std::vector<std::string>&) {
        throw PhotoLibraryError::declined();
    };
    EXPECT_EQ(failureOf(c.call("delete_photos", "{\"photoIds\":[\"" + c.photoId(two) + "\"]}")),
              (ConnectorFailure{Code::sendNotAllowed, "The user said no on their Mac."}));
    EXPECT_TRUE(c.changeLog().empty());
}

// The photo exists but is 30 days old under a window of seven. The failure is hiddenByRules and
// not notFound, so the app learns that the rules are the reason.
TEST(PhotosConnectorTest, RefusesChangesToPhotosTheRulesKeepFromTheApp) {
    Connector c;
    PhotosRules rules = openRules();
    rules.windowDays = 7;
    c.rules({rules});
    const std::string old = c.add(30);
    EXPECT_EQ(
        failureOf(c.call("set_favorite",
                         "{\"photoIds\":[\"" + c.photoId(old) + "\"],\"favorite\":true}")),
        (ConnectorFailure{Code::hiddenByRules,
                          "Some of those photos are ones the user's rules keep from this app."}));
}

// The mapping needs no connector object, so each library error is converted directly and compared
// with its code and text.
TEST(PhotosConnectorTest, MapsLibraryFailures) {
    struct Row {
        PhotoLibraryError error;
        ConnectorFailure expected;
    };
    // The texts of unsupported and failed errors are passed on as they are, and only the code is
    // chosen. The other errors carry no text of their own here, so the mapping supplies it. The
    // one for a photo not downloaded is compared with the connector's own error, which saves
    // repeating its wording.
    const Row rows[] = {
        {PhotoLibraryError::unsupported("That isn't a video."),
         {Code::invalidArgument, "That isn't a video."}},
        {PhotoLibraryError::failed("Photos didn't make an image."),
         {Code::internalError, "Photos didn't make an image."}},
        {PhotoLibraryError::notFound(),
         {Code::notFound, "That photo or album isn't in the library."}},
        {PhotoLibraryError::notDownloaded(), ConnectorError::notDownloaded().failure()},
        {PhotoLibraryError::declined(), {Code::sendNotAllowed, "The user said no on their Mac."}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PhotosConnector::connectorError(row.error).failure(), row.expected);
    }
}

TEST(PhotosConnectorTest, SummarisesPhotosWithTheirDetailsAsAllowed) {
    Connector c;
    // More decimals than the summary may show, so that the rounding can be seen.
    const std::string located = c.add(1, [](StandInAsset& asset) {
        asset.location = PhotoLocation{48.858370, 2.294481};
    });
    const std::filesystem::path clip = c.temporary / "clip.mp4";
    orvell::testing::writeVideo(clip, {});
    const std::string video = c.add(2, [&](StandInAsset& asset) {
        std::ifstream in(clip, std::ios::binary);
        // Only the bytes are replaced, and the file name stays IMG.JPG, so the duration expected
        // below has to come from the contents.
        asset.bytes.assign(std::istreambuf_iterator<char>(in), {});
    });
    PhotosRules rules = openRules();
    rules.allowLocation = true;
    // Built by hand instead of through `rules`, because the scope is made from the policy
    // directly.
    HeldPolicy<PhotosRules> policy{"app", "App", AccessLevel::read, {rules}};
    PhotosScope withPlace = c.connector.makeScope(policy, "app");
    // The second set leaves location at its default, and that is enough to withhold the place. The
    // first scope was made before this line and is expected to go on showing it.
    policy.ruleSets.push_back(openRules());
    PhotosScope withoutPlace = c.connector.makeScope(policy, "app");

    const auto assets = c.library->assets({located, video}, false);
    ASSERT_EQ(assets.size(), 2u);
    // The library isn't relied on to return the assets in the order asked, so each is picked out
    // by its identifier.
    const LibraryAsset& photo = assets[0].localIdentifier == located ? assets[0] : assets[1];
    const LibraryAsset& movie = assets[0].localIdentifier == located ? assets[1] : assets[0];
    const PhotoSummary placed = c.connector.photoSummary(photo, withPlace);
    // Rounded to four decimals: 48.858370 becomes 48.8584 and 2.294481 becomes 2.2945.
    EXPECT_EQ(placed.location, (PhotoLocation{48.8584, 2.2945}));
    EXPECT_EQ(placed.durationSeconds, std::nullopt);
    EXPECT_EQ(placed.takenAtMilliseconds, static_cast<std::int64_t>((kNow - kDay) * 1000));
    // The summary's identifier has to open again to the same photo, or the app couldn't use it in
    // a later call.
    EXPECT_EQ(c.codec().photoLocalIdentifier(placed.photoId), located);
    EXPECT_EQ(c.connector.photoSummary(photo, withoutPlace).location, std::nullopt);
    EXPECT_TRUE(c.connector.photoSummary(movie, withPlace).durationSeconds.has_value());
}

// Keeps the order of the answer, so tests can compare sorting as well as content. It expects a
// successful search, as the list and its identifiers are read without checks.
std::vector<std::string> photoIdsOf(const JSONObject& result) {
    std::vector<std::string> ids;
    for (const JSONValue& photo : *result.find("photos")->ifArray()) {
        ids.push_back(*photo.ifObject()->find("photoId")->ifString());
    }
    return ids;
}

TEST(PhotosConnectorTest, SearchesUnderTheRules) {
    Connector c;
    PhotosRules rules = openRules();
    rules.windowDays = 7;
    c.rules({rules});
    std::vector<std::string> recent;
    for (int i = 0; i < 25; ++i) {
        // The ages run from 1 day to 1 + 24 × 0.2 = 5.8 days, all within the window of seven.
        recent.push_back(c.add(1 + i * 0.2));  // newest first: recent[0]
    }
    const std::string twin = c.add(1);  // the same time as recent[0]
    c.add(10);                          // outside the window

    const JSONObject first = c.success("search_photos");
    // Without a limit a page holds 20 photos. The window leaves 26, the 25 and the twin, so `more`
    // has to be true.
    EXPECT_EQ(photoIdsOf(first).size(), 20u);
    EXPECT_EQ(*first.find("more"), JSONValue(true));
    // The state of the content index is reported only for searches by text.
    EXPECT_EQ(first.find("contentIndex"), nullptr);
    // A limit far above what exists isn't an error; it returns everything the rules allow.
    EXPECT_EQ(photoIdsOf(c.success("search_photos", "{\"limit\":500}")).size(), 26u);
    EXPECT_EQ(failureOf(c.call("search_photos", "{\"limit\":0}")),
              (ConnectorFailure{Code::invalidArgument, "limit must be at least 1."}));
    // 30 days asked, 7 allowed.
    const std::int64_t since = static_cast<std::int64_t>((kNow - 30 * kDay) * 1000);
    EXPECT_EQ(photoIdsOf(c.success("search_photos", "{\"limit\":50,\"sinceMilliseconds\":" +
                                                        std::to_string(since) + "}"))
                  .size(),
              26u);

    // Paging newest first skips the photo of the same time as the cursor.
    const std::vector<std::string> page = photoIdsOf(c.success("search_photos", "{\"limit\":1}"));
    ASSERT_EQ(page.size(), 1u);
    const std::vector<std::string> next = photoIdsOf(
        c.success("search_photos", "{\"limit\":50,\"beforePhotoId\":\"" + page[0] + "\"}"));
    // Of the 26, the cursor photo and the one taken at the same time are left out. Which of the
    // two came first doesn't matter for the count.
    EXPECT_EQ(next.size(), 24u);
    EXPECT_EQ(std::find(next.begin(), next.end(), page[0]), next.end());
    // An unusable cursor is refused; starting again from the first page would give the app photos
    // it already has.
    EXPECT_EQ(failureOf(c.call("search_photos", "{\"beforePhotoId\":\"photo_nope\"}")),
              (ConnectorFailure{Code::notFound, "beforePhotoId isn't a photo this app can see."}));
    (void)twin;
}

// Photos within one millisecond count as the same time, so paging forward has to step over the
// rest of that millisecond.
TEST(PhotosConnectorTest, PagesOldestFirstPastTheCursorsMillisecond) {
    Connector c;
    c.rules({openRules()});
    const std::string first = c.add(3);
    // 0.0004 seconds divided by 86,400 is the same distance in days. The two dates differ in the
    // library but fall into the same millisecond.
    const std::string sameMillisecond = c.add(3 - 0.0004 / 86'400);  // 0.4 ms later
    const std::string later = c.add(2);
    // The sort order is given in capitals, which must be accepted.
    const std::vector<std::string> page =
        photoIdsOf(c.success("search_photos", "{\"sort\":\"OLDEST\",\"limit\":1}"));
    // The two of the same millisecond tie and go by identifier: either comes first.
    ASSERT_EQ(page.size(), 1u);
    ASSERT_TRUE(page[0] == c.photoId(first) || page[0] == c.photoId(sameMillisecond));
    // Whichever of the two was the cursor, the other is skipped with it, and only the photo of the
    // next day is left.
    EXPECT_EQ(photoIdsOf(c.success("search_photos",
                                   "{\"sort\":\"OLDEST\",\"beforePhotoId\":\"" + page[0] + "\"}")),
              std::vector<std::string>{c.photoId(later)});
}

TEST(PhotosConnectorTest, SearchesByPlaceAndContentOnlyWhenAllowed) {
    Connector c;
    PhotosRules rules = openRules();
    c.rules({rules});
    struct Row {
        std::string arguments;
        ConnectorFailure expected;
    };
    // The first row also has a latitude out of range, yet it is refused for the rule: the
    // permission is checked before the values, so the app doesn't correct a search it may not
    // make.
    const Row refused[] = {
        {"{\"near\":{\"latitude\":91,\"longitude\":0,\"radiusKilometers\":1}}",
         {Code::hiddenByRules,
          "The user's rules don't let this app see where photos were taken, so it can't search "
          "by place."}},
        {"{\"hasLocation\":true}",
         {Code::hiddenByRules, "The user's rules don't let this app see where photos were taken."}},
    };
    for (const Row& row : refused) {
        EXPECT_EQ(failureOf(c.call("search_photos", row.arguments)), row.expected);
    }
    rules.allowLocation = true;
    // The connector was given a copy before, so the changed rules have to be set again.
    c.rules({rules});
    // Close to the south pole, where a search area spans all longitudes. The second photo lies on
    // the equator, far outside any radius that is allowed.
    const std::string near = c.add(1, [](StandInAsset& a) {
        a.location = PhotoLocation{-89.99, 0};
    });
    c.add(1, [](StandInAsset& a) { a.location = PhotoLocation{0, 0}; });
    // One row for each limit: a radius of 0 is too small, 500.5 is too large and 91 degrees isn't
    // a latitude.
    for (const std::string bad : {"{\"latitude\":0,\"longitude\":0,\"radiusKilometers\":0}",
                                  "{\"latitude\":0,\"longitude\":0,\"radiusKilometers\":500.5}",
                                  "{\"latitude\":91,\"longitude\":0,\"radiusKilometers\":5}"}) {
        EXPECT_EQ(failureOf(c.call("search_photos", "{\"near\":" + bad + "}")),
                  (ConnectorFailure{Code::invalidArgument,
                                    "near needs a latitude, a longitude and a radius from 0 to "
                                    "500 km."}));
    }
    // The latitude of -90 and the radius of 500 are the outermost values accepted. The first photo
    // is 0.01 degrees from the pole, a little over one kilometre.
    EXPECT_EQ(photoIdsOf(c.success(
                  "search_photos",
                  "{\"near\":{\"latitude\":-90,\"longitude\":0,\"radiusKilometers\":500}}")),
              std::vector<std::string>{c.photoId(near)});

    // Filled in directly, so the search doesn't depend on anything having looked at the picture.
    // The other photo has no entry.
    c.index->set(PhotoContent{{"dog"}, "", 0}, near);
    // The words are separated from spaces and punctuation, and all of them have to match, so one
    // that fits isn't enough.
    const JSONObject found = c.success("search_photos", "{\"text\":\" Dogs? no: dog \"}");
    EXPECT_TRUE(photoIdsOf(found).empty());  // "no" matches nothing
    // Reported although nothing was found, since an empty result may also mean that photos aren't
    // indexed yet.
    ASSERT_NE(found.find("contentIndex"), nullptr);
    // Capitals make no difference: the index holds the word in small letters.
    EXPECT_EQ(photoIdsOf(c.success("search_photos", "{\"text\":\"DOG\"}")),
              std::vector<std::string>{c.photoId(near)});
    // Only the photo found had its thumbnail prepared, not the one on the equator.
    EXPECT_EQ(c.library->preparedThumbnails, std::vector<std::string>{near});
    // Text of nothing but spaces counts as no text, so this is an ordinary search.
    EXPECT_EQ(c.success("search_photos", "{\"text\":\"   \"}").find("contentIndex"), nullptr);
    rules.allowContentSearch = false;
    c.rules({rules});
    EXPECT_EQ(failureOf(c.call("search_photos", "{\"text\":\"dog\"}")),
              (ConnectorFailure{Code::hiddenByRules,
                                "The user's rules don't let this app search photos by what's in "
                                "them."}));
}

// Two albums overlap in one photo, and one photo has no date. This checks that results from
// several albums are merged, sorted as a whole and freed of duplicates.
TEST(PhotosConnectorTest, SearchesChosenAlbumsOnceEachPhotoAndUndatedLast) {
    Connector c;
    const std::string a = c.builder.addAlbum("A");
    const std::string b = c.builder.addAlbum("B");
    const std::string shared = c.add(1);
    const std::string older = c.add(2);
    // The flag is set after `add` has filled in a date, and it makes the library treat the photo
    // as having none.
    const std::string undated = c.add(0, [](StandInAsset& asset) { asset.undated = true; });
    c.builder.addToAlbum(a, {shared, undated});
    c.builder.addToAlbum(b, {shared, older});
    PhotosRules rules = openRules();
    rules.albums.mode = PhotosAlbumsMode::chosen;
    // The identifiers are encoded with the same key as the connector's, or the rules would match
    // no album.
    rules.albums.albumIds = {c.codec().albumId(a), c.codec().albumId(b)};
    c.rules({rules});
    EXPECT_EQ(photoIdsOf(c.success("search_photos")),
              (std::vector<std::string>{c.photoId(shared), c.photoId(older), c.photoId(undated)}));
    // The undated photo stays last here too, so this order isn't simply the newest-first one
    // reversed.
    EXPECT_EQ(photoIdsOf(c.success("search_photos", "{\"sort\":\"OLDEST\"}")),
              (std::vector<std::string>{c.photoId(older), c.photoId(shared), c.photoId(undated)}));
    EXPECT_EQ(failureOf(c.call("search_photos", "{\"albumId\":\"album_nope\"}")),
              (ConnectorFailure{Code::notFound, "No such album."}));
}

// Keeps a search from reading a large library to its end when the rules let almost nothing
// through.
TEST(PhotosConnectorTest, StopsAnAlbumPassAfter25Pages) {
    Connector c;
    c.rules({openRules()});
    // Replaces the library's answer: for any range it returns that many hidden photos, each named
    // by its position, so every page is full and none of it can be shown.
    c.library->onAssetQuery = [](const LibraryQuery&, PositionRange range) {
        AssetPage page;
        page.total = 12'000;
        for (std::int64_t i = range.first; i < range.end; ++i) {
            LibraryAsset asset;
            asset.localIdentifier = "H" + std::to_string(i);
            asset.isHidden = true;  // never passes the rules
            page.assets.push_back(asset);
        }
        return page;
    };
    const JSONObject result = c.success("search_photos");
    EXPECT_TRUE(photoIdsOf(result).empty());
    // True although nothing was found, because the search gave up before the end and can't say
    // that there is nothing further on.
    EXPECT_EQ(*result.find("more"), JSONValue(true));
    // The total of 12,000 is large enough for this to be the page limit and not the end of the
    // library, as long as a page holds fewer than 480 photos.
    EXPECT_EQ(c.library->assetQueries, 25);
}

TEST(PhotosConnectorTest, ListsAlbumsForAppsAndForThePerson) {
    Connector c;
    const std::string trip = c.builder.addAlbum("Summer trip");
    c.builder.addAlbum("Family");
    PhotosRules rules = openRules();
    rules.hiddenAlbumIds = {c.codec().albumId(trip)};
    c.rules({rules});
    // Keeps the order of the answer, so the comparisons below check the order of the albums too.
    auto names = [](const JSONObject& result) {
        std::vector<std::string> list;
        for (const JSONValue& album : *result.find("albums")->ifArray()) {
            list.push_back(*album.ifObject()->find("name")->ifString());
        }
        return list;
    };
    // The query would fit "Summer trip", but the rules hide that album, and searching for it by
    // name must not reveal it.
    EXPECT_EQ(names(c.success("list_albums", "{\"query\":\"TRIP\"}")), std::vector<std::string>{});
    // A query of only spaces is no query, and the limit of 300 is accepted. The albums made by the
    // person come first, and the screenshots album is absent because the rules don't include it.
    EXPECT_EQ(names(c.success("list_albums", "{\"query\":\"  \",\"limit\":300}")),
              (std::vector<std::string>{"Family", "Favorites", "Recently Added", "Videos",
                                        "Selfies", "Live Photos", "Panoramas", "Portrait"}));
    // The same query with the album no longer hidden. It matches part of the name and ignores
    // capitals, which shows that the empty result above came from the rule.
    c.rules({openRules()});
    EXPECT_EQ(names(c.success("list_albums", "{\"query\":\"TRIP\"}")),
              std::vector<std::string>{"Summer trip"});

    const ResultFrame all = c.call("list_albums", "{}", false);
    // The list is read from this result by reference, so the test has to stop here if the call
    // failed.
    ASSERT_TRUE(all.outcome.isSuccess());
    const JSONArray& albums = *all.outcome.ifSuccess()->find("albums")->ifArray();
    // The two albums made here and eight of the library's own. No app is named, so no app's rules
    // leave any out.
    EXPECT_EQ(albums.size(), 2u + 8u);  // the screenshots album too
    for (const JSONValue& album : albums) {
        // Whether photos can be added depends on an app's rules, and this call has no app, so the
        // answer is false for each album.
        EXPECT_EQ(*album.ifObject()->find("canAdd"), JSONValue(false));
        EXPECT_EQ(album.ifObject()->find("folderPath")->ifArray()->size(), 0u);
    }
}

}  // namespace
}  // namespace orvell::photos

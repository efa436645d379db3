/*
 * Checks how the connector finds new photos, turns them into events and holds these in an outbox
 * until they are acknowledged. A scan works from the change token in the state store: the first
 * one just stores a token, and later ones turn visible insertions into events that are returned,
 * passed to the delegate and added to the outbox. Replay and acknowledgement then work on that
 * outbox by event identifier, while read_new_photos takes photo identifiers like those the events
 * carry. A test that wants events from a scan therefore scans once beforehand.
 */
#include <gtest/gtest.h>

#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "tests/connectors/photos/ScriptedPhotoLibrary.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

using testing::ScriptedPhotoLibrary;

constexpr PhotoTime kNow = 1'800'000'000;
// The same instant as kNow: creation dates count seconds, event times milliseconds.
constexpr std::int64_t kNowMs = 1'800'000'000'000;

struct RecordingDelegate final : PhotosConnectorDelegate {
    std::vector<EventFrame> events;
    void connectorDidChange() override {}
    void connectorDidEmitEvent(const EventFrame& event) override { events.push_back(event); }
};

// With all albums and no time window, a photo's age doesn't matter. Hidden photos still stay out
// until a test sets includeHiddenPhotos.
PhotosRules openRules() {
    PhotosRules rules;
    rules.albums.mode = PhotosAlbumsMode::all;
    rules.windowDays = std::nullopt;
    return rules;
}

EventFrame eventNamed(std::string id, std::int64_t at = kNowMs) {
    EventFrame event;
    event.connector = ConnectorID::photos;
    event.name = "photo.added";
    event.eventId = std::move(id);
    event.occurredAtMilliseconds = at;
    return event;
}

// A stand-in library whose insertions since a token the test names: each scan hands out
// `inserted` and the token {scans}.
struct Events {
    orvell::testing::TemporaryFolder temporary;
    std::filesystem::path folder = temporary / "Photos Library";
    StandInPhotoLibraryBuilder builder{folder};
    std::shared_ptr<ScriptedPhotoLibrary> library =
        std::make_shared<ScriptedPhotoLibrary>(std::make_shared<StandInPhotoLibrary>(folder));
    std::shared_ptr<PhotosStateStore> store = std::make_shared<PhotosStateStore>(std::nullopt);
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    PhotosConnector connector{
        PhotosConnectorParts{library, store, nullptr, {}, [] { return kNow; }}};
    std::vector<std::string> inserted;
    bool insertionFails = false;
    // Goes up only when an insertion query succeeds, so a stored token of {1} means that one query
    // has answered.
    std::uint8_t scans = 0;

    // The callback holds this, so the object must stay where it was built; the tests keep it as a
    // local variable. The rules are set here too, so scans start with one app that may see photos.
    Events() {
        connector.setDelegate(delegate);
        library->onCurrentChangeToken = [] { return ChangeToken{0}; };
        // The token passed in is ignored and the whole of inserted is handed out each time, so a
        // test that scans again has to change the list itself. The throw comes before ++scans, so
        // a failed query uses up no token.
        library->onInsertedAssets = [this](const ChangeToken&) {
            if (insertionFails) {
                throw PhotoLibraryError::failed("no");
            }
            return InsertedAssets{inserted, ChangeToken{++scans}};
        };
        rules({openRules()});
    }

    // Each rule set becomes an app of its own with read access, named app0, app1 and so on by
    // position. Calls made in an app's name must use these identifiers.
    void rules(std::vector<PhotosRules> ruleSets) {
        ConnectorPoliciesFrame<PhotosRules> frame{ConnectorID::photos, {}};
        for (std::size_t i = 0; i < ruleSets.size(); ++i) {
            frame.agents.push_back(AgentPolicy<PhotosRules>{"app" + std::to_string(i), "App",
                                                            AccessLevel::read, ruleSets[i]});
        }
        connector.setPolicies(frame);
    }

    std::string add(std::optional<PhotoTime> created, bool hidden = false) {
        StandInAsset asset;
        // Encoded at the first call and shared from then on, so the photos differ in date and
        // identifier but not in picture.
        static const std::string bytes = [] {
            orvell::testing::PictureRecipe recipe;
            recipe.width = 4;
            recipe.height = 4;
            return orvell::testing::makePicture(recipe);
        }();
        asset.bytes = bytes;
        asset.fileName = "IMG.JPG";
        asset.creationDate = created;
        asset.undated = !created;
        asset.hidden = hidden;
        return builder.addAsset(asset);
    }

    // Takes the key from the connector's own store at each call, so the result matches the
    // identifiers the connector puts in its events.
    std::string photoId(const std::string& local) {
        return PhotoIdentifierCodec(store->state().identifierKey).photoId(local);
    }

    std::vector<std::string> ids(const std::vector<EventFrame>& events) {
        std::vector<std::string> result;
        for (const EventFrame& event : events) {
            result.push_back(event.eventId);
        }
        return result;
    }
};

// The denied scan stores no token, so tracking begins with the first scan that has access. That
// scan stores {0} and raises neither photo; the next one raises both and stores {1}.
TEST(PhotosEventsTest, TheFirstScanOnlyStartsTracking) {
    Events e;
    e.inserted = {e.add(kNow - 10), e.add(kNow - 20)};
    e.library->access = PhotosAuthorization::denied;
    EXPECT_TRUE(e.connector.scanForNewPhotos().empty());
    EXPECT_EQ(e.store->state().changeToken, std::nullopt);
    e.library->access = std::nullopt;
    EXPECT_TRUE(e.connector.scanForNewPhotos().empty());
    EXPECT_EQ(e.store->state().changeToken, ChangeToken{0});
    EXPECT_EQ(e.connector.scanForNewPhotos().size(), 2u);
    EXPECT_EQ(e.store->state().changeToken, ChangeToken{1});

    // A failed query gives no events and leaves the token alone, so a later scan can ask again
    // from the same point.
    e.insertionFails = true;
    EXPECT_TRUE(e.connector.scanForNewPhotos().empty());
    EXPECT_EQ(e.store->state().changeToken, ChangeToken{1});
}

// Five photos go in and three events come out: the rules hold back the hidden one, and the
// connector doesn't announce what it saved itself.
TEST(PhotosEventsTest, RaisesVisibleNewPhotosOldestFirst) {
    Events e;
    e.connector.scanForNewPhotos();
    const std::string late = e.add(kNow - 60);  // 10:02
    const std::string undated = e.add(std::nullopt);
    const std::string early = e.add(kNow - 120);  // 10:01
    const std::string hidden = e.add(kNow - 30, true);
    const std::string saved = e.add(kNow - 10);
    e.connector.savedByConnector().insert(saved);
    e.inserted = {late, undated, early, hidden, saved};

    const std::vector<EventFrame> events = e.connector.scanForNewPhotos();
    // The undated photo sorts ahead of the dated ones although its event carries the current time.
    // The others follow by creation date, not by their place in inserted.
    EXPECT_EQ(e.ids(events),
              (std::vector<std::string>{e.photoId(undated), e.photoId(early), e.photoId(late)}));
    EXPECT_EQ(events[0].occurredAtMilliseconds, kNowMs);
    EXPECT_EQ(events[1].occurredAtMilliseconds, kNowMs - 120'000);
    EXPECT_EQ(*events[1].data.find("photoId"), JSONValue(e.photoId(early)));
    EXPECT_EQ(e.delegate->events, events);
    EXPECT_EQ(e.store->state().outbox, events);
    // The mark is used up by the scan that meets the photo, so the set doesn't keep growing.
    EXPECT_TRUE(e.connector.savedByConnector().empty());

    // The hidden photo was passed over for good, even once the rules show hidden photos.
    PhotosRules open = openRules();
    open.includeHiddenPhotos = true;
    e.rules({open});
    // The scripted library doesn't filter by token, so the list is emptied by hand. The scan then
    // shows that the connector kept no list of its own of photos it had passed over.
    e.inserted = {};
    EXPECT_TRUE(e.connector.scanForNewPhotos().empty());
}

TEST(PhotosEventsTest, KeepsTheOutboxYoungAndShort) {
    Events e;
    e.connector.scanForNewPhotos();
    // Fills the outbox directly with 500 entries, oldest first. "week" is exactly 7 × 86,400,000
    // ms before now, and the 498 after it are one millisecond younger.
    e.store->update([](PhotosConnectorState& state) {
        state.outbox.push_back(eventNamed("ancient", std::numeric_limits<std::int64_t>::min()));
        state.outbox.push_back(eventNamed("week", kNowMs - 604'800'000));
        for (int i = 0; i < 498; ++i) {
            state.outbox.push_back(eventNamed("old" + std::to_string(i), kNowMs - 604'799'999));
        }
    });
    for (int i = 0; i < 5; ++i) {
        e.inserted.push_back(e.add(kNow - i));
    }
    EXPECT_EQ(e.connector.scanForNewPhotos().size(), 5u);
    const std::vector<EventFrame> outbox = e.store->state().outbox;
    ASSERT_EQ(outbox.size(), 500u);
    // 500 entries plus 5 new ones make 505, and 500 remain. The five that go are the oldest,
    // ancient, week, old0, old1 and old2, which leaves old3 in front.
    EXPECT_EQ(outbox.front().eventId, "old3");
}

TEST(PhotosEventsTest, ReplaysAndAcknowledgesByEventId) {
    Events e;
    e.store->update([](PhotosConnectorState& state) {
        for (int i = 1; i <= 5; ++i) {
            state.outbox.push_back(eventNamed("e" + std::to_string(i)));
        }
    });
    struct Row {
        std::optional<std::string> after;
        std::vector<std::string> replayed;
    };
    // Replay starts after the named event. An unknown identifier and none at all both replay
    // everything, so a caller that lost its place gets events twice sooner than not at all.
    // Replaying removes nothing, which is why each row still finds all five.
    const Row rows[] = {
        {"e3", {"e4", "e5"}},
        {"nothing", {"e1", "e2", "e3", "e4", "e5"}},
        {std::nullopt, {"e1", "e2", "e3", "e4", "e5"}},
        {"e5", {}},
    };
    for (const Row& row : rows) {
        // The delegate keeps adding to its list, so the row before has to be cleared out.
        e.delegate->events.clear();
        EXPECT_EQ(e.ids(e.connector.replayEvents(row.after)), row.replayed);
        EXPECT_EQ(e.ids(e.delegate->events), row.replayed);
    }
    // An unknown identifier removes nothing, while a known one removes its event and the ones
    // before it, so acknowledging e3 also settles e1 and e2.
    e.connector.acknowledgeEvent("nothing");
    EXPECT_EQ(e.store->state().outbox.size(), 5u);
    e.connector.acknowledgeEvent("e3");
    EXPECT_EQ(e.ids(e.store->state().outbox), (std::vector<std::string>{"e4", "e5"}));
}

TEST(PhotosEventsTest, ReadsNewPhotosNewestFirstFromTheFirstFifty) {
    Events e;
    const std::string monday = e.add(kNow - 2 * 86'400);
    const std::string tuesday = e.add(kNow - 86'400);
    const std::string late = e.add(kNow);
    std::vector<std::string> ids = {e.photoId(monday), "photo_nope", e.photoId(tuesday)};
    // Three identifiers are there already, so 52 fillers bring the list to 55 and the late photo
    // becomes the 56th. The fillers are all alike, yet it still falls beyond the first 50, so the
    // cut counts entries and not distinct identifiers.
    while (ids.size() < 55) {
        ids.push_back("photo_filler");
    }
    ids.push_back(e.photoId(late));  // beyond the first 50
    std::string list = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The closing bracket is added further down, where the arguments are put together.
        list += (i ? ",\"" : "\"") + ids[i] + "\"";
    }
    CallFrame frame;
    frame.id = "c";
    frame.connector = ConnectorID::photos;
    frame.tool = "read_new_photos";
    frame.arguments = *readJson("{\"photoIds\":" + list + "]}").ifObject();
    // Must match the name that rules gives the first rule set, or the call would come from an app
    // without a policy.
    frame.agent = CallAgent{"app0", "App"};
    const ResultFrame result = e.connector.handle(frame);
    ASSERT_TRUE(result.outcome.isSuccess());
    const JSONArray& photos = *result.outcome.ifSuccess()->find("photos")->ifArray();
    // Unknown identifiers are left out without failing the call, and the two photos found come
    // back by date, not in the order asked.
    ASSERT_EQ(photos.size(), 2u);
    EXPECT_EQ(*photos[0].ifObject()->find("photoId"), JSONValue(e.photoId(tuesday)));
    EXPECT_EQ(*photos[1].ifObject()->find("photoId"), JSONValue(e.photoId(monday)));
}

TEST(PhotosEventsTest, SeesPhotosAnotherProgramImportsThroughTheLibrarysTokens) {
    Events e;
    // Has to happen before the first scan, or the scripted token {0} would be stored and later
    // handed to a library that didn't issue it.
    e.library->onCurrentChangeToken = nullptr;  // the stand-in library's own tokens
    e.library->onInsertedAssets = nullptr;
    e.add(kNow - 100);  // there before tracking starts: never raised
    EXPECT_TRUE(e.connector.scanForNewPhotos().empty());
    ASSERT_TRUE(e.store->state().changeToken.has_value());

    // The builder writes through a connection of its own, as an importing program would.
    const std::string imported = e.add(kNow - 5);
    const std::string saved = e.add(kNow - 5);
    e.connector.savedByConnector().insert(saved);
    // Both photos were inserted after the stored token, but the one marked as saved is passed
    // over. The next scan is empty without any list being reset, because here the token itself has
    // moved past them.
    EXPECT_EQ(e.ids(e.connector.scanForNewPhotos()), std::vector<std::string>{e.photoId(imported)});
    EXPECT_TRUE(e.connector.scanForNewPhotos().empty());
}

}  // namespace
}  // namespace orvell::photos

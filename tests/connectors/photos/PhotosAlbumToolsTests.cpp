// The album tools through `handle`: who may make, change and delete which album, what the answer
// says, and what is remembered.

#include <gtest/gtest.h>

#include "connectors/photos/standin/StandInChangeSeams.hpp"
#include "platform/crypto/Base64.hpp"
#include "tests/connectors/photos/PhotosConnectorHarness.hpp"

namespace orvell::photos {
namespace {

using namespace testing;
using Code = ConnectorErrorCode;

// Failures are compared whole, code and text, so a change to the connector's wording has to be
// made here too. Tests for adding, renaming and saving into an album share this one.
const ConnectorFailure kOnlyOwnAlbums{
    Code::sendNotAllowed,
    "This app may only change albums it made with create_album, unless the user lets it change "
    "their albums."};
const ConnectorFailure kBadName{Code::invalidArgument,
                                "An album needs a name of 1 to 100 characters."};

// Repeats the whole text, so its characters stay intact however many bytes each takes; a count of
// zero gives an empty string.
std::string repeated(std::string_view text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

// A missing key and a value that isn't a string both come back empty, so a wrong answer fails the
// comparison instead of ending in a null pointer.
std::string stringField(const JSONObject& object, const std::string& key) {
    const JSONValue* value = object.find(key);
    return value != nullptr && value->ifString() != nullptr ? *value->ifString() : std::string();
}

// Asks the library itself rather than the connector, so a test can tell what was really changed
// from what was merely answered. Gives nothing once the album is gone.
std::optional<LibraryAlbum> albumWithId(Connector& c, const std::string& local) {
    for (const LibraryAlbum& album : c.library->albums()) {
        if (album.localIdentifier == local) {
            return album;
        }
    }
    return std::nullopt;
}

// An app that has no entry and an app whose entry is empty both give an empty list here. A test
// that has to tell them apart looks into the state directly.
std::vector<std::string> createdAlbums(Connector& c) {
    const auto state = c.store->state();
    const auto found = state.createdAlbums.find("app");
    return found == state.createdAlbums.end() ? std::vector<std::string>{} : found->second;
}

// The name goes through the JSON writer because the tests use newlines and other characters that
// have to be escaped inside a JSON string.
std::string createArguments(const std::string& name) {
    return "{\"name\":" + writeJson(JSONValue(name)) + "}";
}

// Holds a fresh connector for each test, and so an empty library, state and log. The tests name
// albums by local identifier and turn them into the connector's identifiers only when they write
// arguments.
class PhotosAlbumToolsTest : public ::testing::Test {
protected:
    // The confirmation is set through a free function and not on the connector, so it would
    // outlast the test. Clearing it here also covers a test that stops at a failed assertion.
    ~PhotosAlbumToolsTest() override { standin::setChangeConfirmation({}); }

    // Makes an album through create_album; its local identifier.
    std::string create(const std::string& name) {
        // A refused creation has already been recorded as a test failure by `success`; the empty
        // object it then returns leads to an empty identifier here.
        const JSONObject result = c.success("create_album", createArguments(name));
        return c.codec().albumLocalIdentifier(stringField(result, "albumId")).value_or("");
    }
    // Takes local identifiers. A photo named twice is written twice, which is how a test checks
    // that duplicates are counted once.
    std::string addArguments(const std::string& album, const std::vector<std::string>& photos) {
        std::vector<std::string> ids;
        for (const std::string& photo : photos) {
            ids.push_back(c.photoId(photo));
        }
        return "{\"albumId\":\"" + c.albumId(album) + "\",\"photoIds\":" + idsJson(ids) + "}";
    }

    Connector c;
};

// Checks the limits on both sides, 100 characters accepted and 101 refused, and that what is left
// after trimming is what counts.
TEST_F(PhotosAlbumToolsTest, NamesAreTrimmedAndCountedAsCharacters) {
    c.rules({openRules()});
    struct Row {
        std::string name;
        std::optional<std::string> made;  // none: refused
    };
    // The thumb rows rule out simpler ways of counting: each thumb is two code points of four
    // bytes, so 100 of them are 200 code points and 800 bytes and must still pass as 100
    // characters.
    const Row rows[] = {
        {"  Trips  ", "Trips"},
        {"\n\tTrips\u2003\r\n", "Trips"},
        {repeated("a", 100), repeated("a", 100)},
        {repeated("a", 101), std::nullopt},
        // 100 characters of eight bytes each: a thumb with a skin tone.
        {repeated("\U0001F44D\U0001F3FD", 100), repeated("\U0001F44D\U0001F3FD", 100)},
        {repeated("\U0001F44D\U0001F3FD", 101), std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ResultFrame result = c.call("create_album", createArguments(row.name));
        // A refused row has no answer to look at, so it ends here.
        if (!row.made) {
            EXPECT_EQ(failureOf(result), kBadName);
            continue;
        }
        // The text after the assertion is evaluated only when the assertion fails, and then there
        // is a failure to read the message from.
        ASSERT_TRUE(result.outcome.isSuccess()) << failureOf(result)->message;
        const JSONObject& answer = *result.outcome.ifSuccess();
        EXPECT_EQ(stringField(answer, "albumName"), *row.made);
        // Goes from the answered identifier back to the library, so that the stored title is
        // checked as well as the answered one.
        const auto local = c.codec().albumLocalIdentifier(stringField(answer, "albumId"));
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(albumWithId(c, *local)->title, *row.made);
    }
    // Only the albums made are remembered and logged.
    EXPECT_EQ(createdAlbums(c).size(), 4u);
    // Four rows name an album to be made; the four refused ones must leave no trace in either
    // list.
    EXPECT_EQ(c.changeLog().size(), 4u);
}

TEST_F(PhotosAlbumToolsTest, AnAppMakesAtMost50AlbumsAtATime) {
    PhotosRules rules = openRules();
    // Needed for the deletion further down, which frees one of the 50 places.
    rules.allowDelete = true;
    c.rules({rules});
    std::vector<std::string> made;
    // The rules keep their default daily cap, which has to leave room for 52 logged changes here:
    // 50 creations, a deletion and one more creation.
    for (int i = 0; i < 50; ++i) {
        made.push_back(create("Album " + std::to_string(i)));
    }
    // The daily cap fails with the same code, so only the message shows that it was the number of
    // albums that stopped this call.
    EXPECT_EQ(
        failureOf(c.call("create_album", createArguments("One more"))),
        (ConnectorFailure{Code::rateLimited, "This app already made 50 albums on this Mac."}));
    EXPECT_EQ(c.changeLog().size(), 50u);

    // An album from the middle of the list, so that dropping simply the first or the last entry
    // would be noticed.
    c.success("delete_album", "{\"albumId\":\"" + c.albumId(made[7]) + "\"}");
    const std::vector<std::string> left = createdAlbums(c);
    EXPECT_EQ(left.size(), 49u);
    EXPECT_EQ(std::count(left.begin(), left.end(), made[7]), 0);
    EXPECT_FALSE(albumWithId(c, made[7]).has_value());
    // The limit follows the albums still remembered and not all those ever made: 50 less one
    // leaves 49, so one more fits again.
    create("One more");
    EXPECT_EQ(createdAlbums(c).size(), 50u);
}

TEST_F(PhotosAlbumToolsTest, WriteAccessAloneMakesAndFillsTheAppsOwnAlbums) {
    PhotosRules rules = openRules();
    rules.allowFavorites = false;  // every write rule off
    c.rules({rules});
    const std::string photo = c.add(1);
    const std::string album = create("Mine");
    // The photo is named twice but added once, and the answer has to say 1. The set of members
    // compared below couldn't show a duplicate by itself.
    const JSONObject added = c.success("add_to_album", addArguments(album, {photo, photo}));
    EXPECT_EQ(stringField(added, "albumName"), "Mine");
    EXPECT_EQ(stringField(added, "albumId"), c.albumId(album));
    EXPECT_EQ(*added.find("added"), JSONValue(std::int64_t{1}));
    EXPECT_EQ(c.library->memberIdentifiers(album), std::set<std::string>{photo});
    EXPECT_EQ(failureOf(c.call("delete_photos", "{\"photoIds\":[\"" + c.photoId(photo) + "\"]}")),
              (ConnectorFailure{Code::sendNotAllowed,
                                "The user hasn't let this app delete photos. They can allow it "
                                "in Orvell."}));
    // Having made the album isn't enough to delete it: deletion needs its own rule, even for the
    // app's own albums.
    EXPECT_EQ(failureOf(c.call("delete_album", "{\"albumId\":\"" + c.albumId(album) + "\"}")),
              (ConnectorFailure{Code::sendNotAllowed,
                                "The user hasn't let this app delete. They can allow it in "
                                "Orvell."}));

    // Read access may not make or change albums.
    c.rules({rules}, AccessLevel::read);
    EXPECT_EQ(failureOf(c.call("create_album", createArguments("x"))),
              (ConnectorFailure{Code::sendNotAllowed,
                                "The user's rules don't let this app make albums."}));
    const ConnectorFailure noChanges{Code::sendNotAllowed,
                                     "The user's rules don't let this app change albums."};
    // The album is the app's own and the photo exists, so the access level is the only thing left
    // to refuse these three calls.
    EXPECT_EQ(failureOf(c.call("add_to_album", addArguments(album, {photo}))), noChanges);
    EXPECT_EQ(failureOf(c.call("remove_from_album", addArguments(album, {photo}))), noChanges);
    EXPECT_EQ(failureOf(c.call("rename_album",
                               "{\"albumId\":\"" + c.albumId(album) + "\",\"name\":\"x\"}")),
              noChanges);
}

TEST_F(PhotosAlbumToolsTest, OtherAlbumsChangeOnlyWhenEveryRuleSetAllowsIt) {
    const std::string photo = c.add(1);
    const std::string chosen = c.builder.addAlbum("Chosen");
    const std::string other = c.builder.addAlbum("Other");
    c.builder.addToAlbum(chosen, {photo});
    const std::string shared = c.builder.addSharedAlbum("Shared");
    std::string screenshots;
    std::string favorites;
    // The builder hands back identifiers only for the albums it adds, so the two that the library
    // brings along are looked up by their flag or title.
    for (const LibraryAlbum& album : c.library->albums()) {
        if (album.isScreenshots) {
            screenshots = album.localIdentifier;
        } else if (album.title == "Favorites") {
            favorites = album.localIdentifier;
        }
    }
    // Without these checks an empty identifier would be used below, and the refusals could then
    // pass for the wrong reason.
    ASSERT_FALSE(screenshots.empty());
    ASSERT_FALSE(favorites.empty());

    PhotosRules inChosen = openRules();
    inChosen.albums.mode = PhotosAlbumsMode::chosen;
    // Rules name albums by the connector's identifiers, not by the library's local ones.
    inChosen.albums.albumIds = {c.albumId(chosen)};
    c.rules({inChosen});
    const std::string mine = create("Mine");
    // The app's own album, although not among the chosen ones.
    EXPECT_EQ(*c.success("add_to_album", addArguments(mine, {photo})).find("added"),
              JSONValue(std::int64_t{1}));
    // Choosing an album lets the app see it; it doesn't let the app change it.
    EXPECT_EQ(failureOf(c.call("add_to_album", addArguments(chosen, {photo}))), kOnlyOwnAlbums);

    PhotosRules visible = openRules();
    visible.albumChanges = PhotosAlbumChanges::visible;
    // Lets the app see the screenshots album, so that the refusal further down can't come from the
    // album being hidden.
    visible.includeScreenshots = true;
    PhotosRules own = visible;
    own.albumChanges = PhotosAlbumChanges::own;
    // Both rule sets belong to the same app, and the stricter one decides: a single `own` is
    // enough to refuse.
    c.rules({visible, own});
    EXPECT_EQ(failureOf(c.call("add_to_album", addArguments(other, {photo}))), kOnlyOwnAlbums);
    c.rules({visible, visible});
    c.success("add_to_album", addArguments(other, {photo}));
    EXPECT_EQ(c.library->memberIdentifiers(other), std::set<std::string>{photo});
    // Never the screenshots album, nor another smart or a shared album, which the library would
    // leave unchanged.
    EXPECT_EQ(failureOf(c.call("add_to_album", addArguments(screenshots, {photo}))),
              kOnlyOwnAlbums);
    EXPECT_EQ(failureOf(c.call("add_to_album", addArguments(favorites, {photo}))), kOnlyOwnAlbums);
    EXPECT_EQ(failureOf(c.call("add_to_album", addArguments(shared, {photo}))), kOnlyOwnAlbums);
    EXPECT_EQ(failureOf(c.call("rename_album",
                               "{\"albumId\":\"" + c.albumId(shared) + "\",\"name\":\"x\"}")),
              kOnlyOwnAlbums);
    // The three are making "Mine", adding to it and adding to "Other".
    EXPECT_EQ(c.changeLog().size(), 3u);  // nothing logged for the refusals

    // Taking photos out, and a photo already out still counts.
    const JSONObject removed = c.success("remove_from_album", addArguments(chosen, {photo}));
    // One photo taken out is one change.
    EXPECT_EQ(*removed.find("changed"), JSONValue(std::int64_t{1}));
    EXPECT_EQ(stringField(removed, "albumName"), "Chosen");
    EXPECT_TRUE(c.library->memberIdentifiers(chosen).empty());
    c.success("remove_from_album", addArguments(chosen, {photo}));

    // Renaming answers and stores the trimmed name.
    const JSONObject renamed = c.success(
        "rename_album", "{\"albumId\":\"" + c.albumId(other) + "\",\"name\":\"  Renamed \"}");
    // The whole object is compared, so a missing or an additional key in the answer fails too.
    EXPECT_EQ(renamed, (*readJson("{\"changed\":1,\"albumId\":\"" + c.albumId(other) +
                                  "\",\"albumName\":\"Renamed\"}")
                             .ifObject()));
    EXPECT_EQ(albumWithId(c, other)->title, "Renamed");
    // A single space is trimmed to nothing, which breaks the same rule as at creation.
    EXPECT_EQ(failureOf(c.call("rename_album",
                               "{\"albumId\":\"" + c.albumId(other) + "\",\"name\":\" \"}")),
              kBadName);
}

TEST_F(PhotosAlbumToolsTest, AlbumsThatDoNotOpenOrAreGone) {
    PhotosRules rules = openRules();
    // Deleting and saving are both allowed so that the failures below come from the albums named
    // and not from these rules.
    rules.allowDelete = true;
    rules.allowSaving = true;
    c.rules({rules});
    const std::string photo = c.add(1);
    const std::string gone = create("Gone");
    const std::string stranger = c.builder.addAlbum("Not mine");
    // The person deletes the app's album in their own Photos app.
    StandInPhotoLibrary(c.folder).deleteAlbum(gone);

    struct Row {
        std::string tool;
        std::string arguments;
        ConnectorFailure expected;
    };
    // A fragment without braces, put into the arguments of the adding and removing rows.
    const std::string photos = "\"photoIds\":[\"" + c.photoId(photo) + "\"]";
    // The same unknown identifier gets different answers: adding says there is no such album,
    // while deleting says the app may delete only its own, as for any album it didn't make. A
    // photo's identifier must not pass as an album's either.
    const Row rows[] = {
        {"add_to_album",
         "{\"albumId\":\"album_nope\"," + photos + "}",
         {Code::notFound, "No such album."}},
        {"add_to_album",
         "{\"albumId\":\"" + c.photoId(photo) + "\"," + photos + "}",
         {Code::notFound, "No such album."}},
        {"remove_from_album",
         "{\"albumId\":\"" + c.albumId(gone) + "\"," + photos + "}",
         {Code::notFound, "That album was deleted."}},
        {"rename_album",
         "{\"albumId\":\"" + c.albumId(gone) + "\",\"name\":\"x\"}",
         {Code::notFound, "That album was deleted."}},
        {"delete_album",
         "{\"albumId\":\"" + c.albumId(gone) + "\"}",
         {Code::notFound, "That album was already deleted."}},
        {"delete_album",
         "{\"albumId\":\"" + c.albumId(stranger) + "\"}",
         {Code::sendNotAllowed, "This app may only delete albums it made with create_album."}},
        {"delete_album",
         "{\"albumId\":\"album_nope\"}",
         {Code::sendNotAllowed, "This app may only delete albums it made with create_album."}},
        {"save_image",
         "{\"data\":\"" + base64Encode(toBytes(smallJpeg())) + "\",\"albumId\":\"" +
             c.albumId(stranger) + "\"}",
         kOnlyOwnAlbums},
    };
    // The total is compared before and after because the last row carries a proper image, which
    // must not be saved when its album is refused.
    const auto before = c.library->assets(LibraryQuery{}, PositionRange{0, 100}).total;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool + " " + row.arguments);
        EXPECT_EQ(failureOf(c.call(row.tool, row.arguments)), row.expected);
    }
    // Nothing was saved or logged, and the deleted album is still the app's.
    EXPECT_EQ(c.library->assets(LibraryQuery{}, PositionRange{0, 100}).total, before);
    // The one entry is the creation of "Gone".
    EXPECT_EQ(c.changeLog().size(), 1u);
    EXPECT_EQ(createdAlbums(c), std::vector<std::string>{gone});
}

TEST_F(PhotosAlbumToolsTest, ARefusedDeletionKeepsTheAlbumTheStateAndTheLog) {
    PhotosRules rules = openRules();
    rules.allowDelete = true;
    c.rules({rules});
    const std::string album = create("Keep");
    // Says no to every change, whatever its kind and size, as a person would who declines the
    // question on the Mac.
    standin::setChangeConfirmation([](standin::ConfirmedChange, std::size_t) { return false; });
    EXPECT_EQ(failureOf(c.call("delete_album", "{\"albumId\":\"" + c.albumId(album) + "\"}")),
              (ConnectorFailure{Code::sendNotAllowed, "The user said no on their Mac."}));
    EXPECT_TRUE(albumWithId(c, album).has_value());
    EXPECT_EQ(createdAlbums(c), std::vector<std::string>{album});
    EXPECT_EQ(c.changeLog().size(), 1u);

    // With no confirmation set, the same call goes through, so the earlier refusal came from the
    // answer alone.
    standin::setChangeConfirmation({});
    const JSONObject deleted =
        c.success("delete_album", "{\"albumId\":\"" + c.albumId(album) + "\"}");
    // The answer still carries the name, although the album is gone.
    EXPECT_EQ(stringField(deleted, "albumName"), "Keep");
    EXPECT_TRUE(createdAlbums(c).empty());
    EXPECT_EQ(c.store->state().createdAlbums.count("app"), 1u);  // the entry stays, empty
    // A deletion is logged like a creation, so the two successful calls make two entries.
    EXPECT_EQ(c.changeLog().size(), 2u);
}

TEST_F(PhotosAlbumToolsTest, AlbumChangesCountAgainstTheDailyCap) {
    PhotosRules rules = openRules();
    // Making the album uses the first of the two changes. Adding two photos would make three and
    // is refused; adding one makes two, after which nothing more fits.
    rules.changesPerDay = 2;
    c.rules({rules});
    const std::string one = c.add(1);
    const std::string two = c.add(2);
    const std::string album = create("Mine");
    const ConnectorFailure capped{Code::rateLimited,
                                  "The user lets this app make 2 changes a day in Photos, and "
                                  "this would pass it. Tell the user; don't retry."};
    EXPECT_EQ(failureOf(c.call("add_to_album", addArguments(album, {one, two}))), capped);
    // The cap refuses the call as a whole: the first photo isn't added even though it alone would
    // have fitted.
    EXPECT_TRUE(c.library->memberIdentifiers(album).empty());
    c.success("add_to_album", addArguments(album, {one}));
    EXPECT_EQ(failureOf(c.call("create_album", createArguments("Another"))), capped);
    EXPECT_EQ(createdAlbums(c), std::vector<std::string>{album});
}

}  // namespace
}  // namespace orvell::photos

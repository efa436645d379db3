/*
 * Checks that the connector's state survives on disk: a first run, damaged files, a full round
 * trip and updates from two threads. Tests write a file by hand or through update, then open a
 * second store on the same path, so what they compare has really been through the file. The
 * identifier key matters most, and a file whose key can't be used gives a new random one.
 */
#include "connectors/photos/PhotosStateStore.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kit/protocol/json/JsonText.hpp"
#include "platform/crypto/Base64.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::photos {
namespace {

using orvell::testing::permissionsOf;
using orvell::testing::readFile;
using orvell::testing::TemporaryFolder;

// Thirty-two bytes of 9, a pattern a fresh random key won't plausibly match, so comparing with it
// tells a kept key from a new one.
const std::string kKey = base64Encode(Bytes(32, 9));

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // store can read the text at once.
    std::ofstream(file, std::ios::binary) << text;
}

TEST(PhotosStateStoreTest, AFirstRunHasAFreshKeyAndWritesOnlyAtTheFirstUpdate) {
    TemporaryFolder folder;
    const auto file = folder / "Orvell Photos" / "connector-state.json";
    PhotosStateStore store(file);
    const PhotosConnectorState state = store.state();
    EXPECT_EQ(state.identifierKey.size(), 32u);
    EXPECT_EQ(state.changeToken, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));

    // Even an update that changes nothing writes the file, which is how the fresh key gets saved.
    store.update([](PhotosConnectorState&) {});
    EXPECT_EQ(permissionsOf(file.parent_path()), 0700u);
    EXPECT_EQ(permissionsOf(file), 0600u);
    const std::string text = *readFile(file);
    // A token that isn't set is left out of the file altogether.
    EXPECT_EQ(text.find("changeToken"), std::string::npos);
    PhotosStateStore again(file);
    // Equality covers the random key as well; with a new key on each start, ids already handed out
    // would no longer open.
    EXPECT_EQ(again.state(), state);
}

TEST(PhotosStateStoreTest, ReadsEachKeyByItsOwnRule) {
    struct Case {
        std::string name;
        std::string text;
        bool keepsKey;
    };
    const std::string key = R"("identifierKey":")" + kKey + R"(")";
    // Damage in the outbox costs only the outbox. Damage in the policies, created albums, change
    // token or change log makes the store drop the file's key too, even where the key itself is
    // well formed.
    const Case cases[] = {
        {"empty object", "{}", false},
        {"not JSON", "photos!", false},
        {"key only", "{" + key + "}", true},
        {"short key", R"({"identifierKey":")" + base64Encode(Bytes(16, 9)) + R"("})", false},
        {"key not base64", R"({"identifierKey":"***"})", false},
        {"bad outbox is forgiven", "{" + key + R"(,"outbox":[{"name":3}]})", true},
        {"outbox not a list", "{" + key + R"(,"outbox":7})", true},
        {"bad policies", "{" + key + R"(,"policies":5})", false},
        {"bad createdAlbums", "{" + key + R"(,"createdAlbums":{"a":[1]}})", false},
        {"bad changeToken", "{" + key + R"(,"changeToken":"!!"})", false},
        {"bad changeLog", "{" + key + R"(,"changeLog":{"a":["x"]}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        writeText(folder / "state.json", c.text);
        // The store is a temporary that ends with this statement, so the state is held by value.
        const PhotosConnectorState state = PhotosStateStore(folder / "state.json").state();
        EXPECT_EQ(state.identifierKey.size(), 32u);
        // Both outcomes have 32 bytes, so the length alone can't tell whether the key was kept.
        EXPECT_EQ(state.identifierKey == Bytes(32, 9), c.keepsKey);
        EXPECT_TRUE(state.outbox.empty());
    }
}

TEST(PhotosStateStoreTest, AForgivenOutboxKeepsEveryOtherField) {
    TemporaryFolder folder;
    writeText(folder / "state.json",
              R"({"identifierKey":")" + kKey +
                  R"(","createdAlbums":{"app":["A1"]},"changeToken":"AQI=","outbox":"x",)"
                  R"("changeLog":{"app":[5,6]}})");
    const PhotosConnectorState state = PhotosStateStore(folder / "state.json").state();
    EXPECT_EQ(state.identifierKey, Bytes(32, 9));
    EXPECT_EQ(state.createdAlbums.at("app"), std::vector<std::string>{"A1"});
    // "AQI=" is base64 for the bytes 1 and 2.
    EXPECT_EQ(state.changeToken, (Bytes{1, 2}));
    EXPECT_EQ(state.changeLog.at("app"), (std::vector<std::int64_t>{5, 6}));
    EXPECT_TRUE(state.outbox.empty());
}

TEST(PhotosStateStoreTest, RoundTripsEveryField) {
    TemporaryFolder folder;
    PhotosStateStore store(folder / "state.json");
    store.update([](PhotosConnectorState& state) {
        state.createdAlbums["app"] = {"A1", "A2"};
        state.changeToken = Bytes{1, 2, 3};
        EventFrame event;
        event.connector = ConnectorID::photos;
        event.name = "photo.added";
        event.eventId = "e1";
        event.occurredAtMilliseconds = 42;
        state.outbox.push_back(event);
        state.changeLog["app"] = {1, 2};
    });
    // The left side is read back from disk and the right side comes from the store that wrote it,
    // so a field missed in writing or reading shows up as a difference.
    EXPECT_EQ(PhotosStateStore(folder / "state.json").state(), store.state());
}

TEST(PhotosStateStoreTest, UpdatesFromTwoThreadsBothLand) {
    TemporaryFolder folder;
    PhotosStateStore store(folder / "state.json");
    // Each thread appends to its own list, yet both lists are in the same state. If reading,
    // changing and storing weren't one step, a thread could put back an older copy of the other's
    // list and a count would fall below 50.
    std::thread first([&] {
        for (int i = 0; i < 50; ++i) {
            store.update([&](PhotosConnectorState& s) { s.changeLog["a"].push_back(i); });
        }
    });
    std::thread second([&] {
        for (int i = 0; i < 50; ++i) {
            store.update([&](PhotosConnectorState& s) { s.changeLog["b"].push_back(i); });
        }
    });
    first.join();
    second.join();
    // Read through a new store after both joins, so the counts are those that reached the file.
    const PhotosConnectorState saved = PhotosStateStore(folder / "state.json").state();
    EXPECT_EQ(saved.changeLog.at("a").size(), 50u);
    EXPECT_EQ(saved.changeLog.at("b").size(), 50u);
}

}  // namespace
}  // namespace orvell::photos

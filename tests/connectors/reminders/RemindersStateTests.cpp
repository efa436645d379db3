/*
 * Checks what the reminders connector keeps between runs and how it derives ids. The JSON form of
 * the state comes first, then the store that loads, changes and saves that state in one file, then
 * the codec that turns identifiers into ids with a 32-byte key. kFullState and keyBytes hold the
 * same key, as text and as bytes, which lets the tests tell a loaded state from a fresh one. The
 * store tests each work in a temporary folder.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <numeric>

#include "connectors/reminders/ReminderIdentifierCodec.hpp"
#include "connectors/reminders/RemindersConnectorState.hpp"
#include "connectors/reminders/RemindersStateStore.hpp"
#include "tests/support/JsonFixtures.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::reminders {
namespace {

using testing::permissionsOf;
using testing::readFile;
using testing::TemporaryFolder;

// A saved state with every key, the key bytes 0..31.
constexpr std::string_view kFullState =
    R"({"idKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","policies":{"records":{}},)"
    R"("changeTimes":{"app.one":[1,2]},)"
    R"("snapshot":{"rem_1":{"listId":"list_1","modifiedAtMilliseconds":5}},)"
    R"("watchedListIds":["list_1"],)"
    R"("outbox":[{"connector":"reminders","name":"reminder.created","eventId":"e1",)"
    R"("occurredAtMilliseconds":7,"data":{}}]})";

// These are the bytes behind idKey in kFullState, so the two must be changed together.
Bytes keyBytes() {
    Bytes key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    return key;
}

// The stream is a temporary, so it is flushed and closed at the end of its statement, and the text
// is in the file before a store opens it.
void writeText(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(RemindersConnectorStateTest, ReadsAndWritesItsJsonForm) {
    // Must match kFullState field by field; policies is left alone because its records are empty
    // there.
    RemindersConnectorState full;
    full.idKey.bytes = keyBytes();
    full.changeTimes = {{"app.one", {1, 2}}};
    full.snapshot = std::map<std::string, ReminderSnapshotEntry>{{"rem_1", {"list_1", 5}}};
    full.watchedListIds = std::vector<std::string>{"list_1"};
    full.outbox = {EventFrame{ConnectorID::reminders, "reminder.created", "e1", 7, {}}};
    expectRoundTrip(kFullState, full);

    // Without a scan: neither key is written, not even as null.
    RemindersConnectorState unscanned = full;
    unscanned.snapshot.reset();
    unscanned.watchedListIds.reset();
    expectRoundTrip(withoutKey(withoutKey(kFullState, "snapshot"), "watchedListIds"), unscanned);

    // Only the two scan results may be missing. Without any one of these four keys the whole state
    // is refused.
    for (const char* key : {"idKey", "policies", "changeTimes", "outbox"}) {
        expectReadFails<RemindersConnectorState>(withoutKey(kFullState, key), key);
    }
    // A key that is present but malformed is refused too: an id key one byte too short or too
    // long, a time that is not whole, a snapshot entry without its modification time, a number as
    // a list id, or an object where outbox needs an array.
    const std::pair<const char*, const char*> wrong[] = {
        {"idKey", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==")"},  // 31 bytes
        {"idKey", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g")"},  // 33 bytes
        {"idKey", R"("")"},
        {"idKey", R"("not base64!")"},
        {"changeTimes", R"({"app.one":[1.5]})"},
        {"snapshot", R"({"rem_1":{"listId":"list_1"}})"},
        {"watchedListIds", R"([1])"},
        {"outbox", R"({})"},
    };
    for (const auto& [key, value] : wrong) {
        SCOPED_TRACE(value);
        expectReadFails<RemindersConnectorState>(withKey(kFullState, key, value));
    }
}

TEST(RemindersConnectorStateTest, AFreshStateHasANewKeyAndNothingElse) {
    // Two states are made because one alone could not show that each gets its own key. The scan
    // results start unset, not empty.
    const RemindersConnectorState a = RemindersConnectorState::fresh();
    const RemindersConnectorState b = RemindersConnectorState::fresh();
    EXPECT_EQ(a.idKey.bytes.size(), 32u);
    EXPECT_NE(a.idKey, b.idKey);
    EXPECT_TRUE(a.policies.empty());
    EXPECT_TRUE(a.changeTimes.empty());
    EXPECT_FALSE(a.snapshot);
    EXPECT_FALSE(a.watchedListIds);
    EXPECT_TRUE(a.outbox.empty());
    EXPECT_EQ(RemindersConnectorState::maximumOutbox, 500u);
}

TEST(RemindersStateStoreTest, SavesWithPrivateModesAndLoadsWhatItSaved) {
    TemporaryFolder temp;
    const auto file = temp / "Orvell Reminders" / "connector-state.json";
    RemindersStateStore store(file);
    // Taken before the first update, to show later that saving leaves the key alone. Making the
    // store and reading its state writes nothing; the file first appears with an update.
    const RemindersConnectorState first = store.state();
    EXPECT_EQ(first.idKey.bytes.size(), 32u);
    EXPECT_FALSE(std::filesystem::exists(file));

    store.update([](RemindersConnectorState& state) { state.changeTimes["app.one"].push_back(9); });
    // Only the owner may read or write the file, and only the owner may enter the folder that the
    // store made for it.
    EXPECT_EQ(permissionsOf(file), 0600u);
    EXPECT_EQ(permissionsOf(file.parent_path()), 0700u);
    const std::string text = readFile(file).value();
    EXPECT_EQ(text.find("snapshot"), std::string::npos);
    EXPECT_EQ(text.find("watchedListIds"), std::string::npos);
    // A second store on the same path has to rebuild an equal state from the file alone.
    EXPECT_EQ(RemindersStateStore(file).state(), store.state());
    EXPECT_EQ(store.state().idKey, first.idKey) << "the key never changes once made";

    // A body that changes nothing still rewrites the file.
    std::filesystem::remove(file);
    // update also hands back what its body returns, here 3.
    EXPECT_EQ(store.update([](RemindersConnectorState&) { return 3; }), 3);
    EXPECT_TRUE(std::filesystem::exists(file));

    // An empty snapshot is not the same as none: once the optionals hold a value, both keys are
    // written even with nothing in them.
    store.update([](RemindersConnectorState& state) {
        state.snapshot.emplace();
        state.watchedListIds.emplace();
    });
    const auto saved = readJson(readFile(file).value()).objectValue().value();
    EXPECT_TRUE(saved.find("snapshot") != nullptr);
    EXPECT_TRUE(saved.find("watchedListIds") != nullptr);
}

TEST(RemindersStateStoreTest, AnUnreadableFileGivesAFreshKey) {
    // One bad part spoils the whole file. In the rows without a key or with a short one the text
    // still holds event e1, yet the outbox must come out empty: nothing is carried over from a
    // state that fails to read.
    const std::pair<const char*, std::string> cases[] = {
        {"no outbox", withoutKey(kFullState, "outbox")},
        {"no key", withoutKey(kFullState, "idKey")},
        {"short key", withKey(kFullState, "idKey", R"("AAAA")")},
        {"not JSON", "{"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TemporaryFolder temp;
        writeText(temp / "s" / "connector-state.json", text);
        const RemindersConnectorState state =
            RemindersStateStore(temp / "s" / "connector-state.json").state();
        EXPECT_NE(state.idKey.bytes, keyBytes());
        EXPECT_EQ(state.idKey.bytes.size(), 32u);
        EXPECT_TRUE(state.outbox.empty());
    }
    // The counterpart: a file that lacks just the two scan results is valid, so its key and its
    // one outbox event are kept.
    TemporaryFolder temp;
    writeText(temp / "s" / "connector-state.json",
              withoutKey(withoutKey(kFullState, "snapshot"), "watchedListIds"));
    const RemindersConnectorState state =
        RemindersStateStore(temp / "s" / "connector-state.json").state();
    EXPECT_EQ(state.idKey.bytes, keyBytes());
    EXPECT_FALSE(state.snapshot);
    EXPECT_FALSE(state.watchedListIds);
    EXPECT_EQ(state.outbox.size(), 1u);
}

TEST(RemindersStateStoreTest, AFolderThatCannotBeMadeKeepsTheStateInMemory) {
    TemporaryFolder temp;
    // A plain file called blocker stands where the store needs a folder, so the folder cannot be
    // created and the save fails.
    writeText(temp / "blocker", "a file where the folder should be");
    RemindersStateStore store(temp / "blocker" / "connector-state.json");
    for (int i = 1; i <= 2; ++i) {
        // A failed save does not throw and does not undo the change. The vector grows to 1 and
        // then 2, so the second update builds on the first.
        store.update([](RemindersConnectorState& state) { state.changeTimes["a"].push_back(1); });
        EXPECT_FALSE(store.lastSaveSucceeded());
        EXPECT_EQ(store.state().changeTimes.at("a").size(), static_cast<std::size_t>(i));
    }
    // Once the folder can be made, the next update writes everything.
    std::filesystem::remove(temp / "blocker");
    // This body changes nothing, so the two entries that now reach the file are the ones held in
    // memory during the failures.
    store.update([](RemindersConnectorState&) {});
    EXPECT_TRUE(store.lastSaveSucceeded());
    EXPECT_EQ(RemindersStateStore(temp / "blocker" / "connector-state.json").state(),
              store.state());
}

TEST(RemindersStateStoreTest, DefaultLocationIsInTheApplicationSupportFolder) {
    TemporaryFolder temp;
    // Has to be set before defaultURL is called. Only the names of the file and its folder are
    // checked, not what lies above them.
    testing::ScopedEnvironment data("XDG_DATA_HOME", (temp / "data").string());
    const auto url = RemindersStateStore::defaultURL();
    EXPECT_EQ(url.filename(), "connector-state.json");
    EXPECT_EQ(url.parent_path().filename(), "Orvell Reminders");
}

TEST(ReminderIdentifierCodecTest, DerivesStableOpaqueIds) {
    const ReminderIdentifierCodec codec(keyBytes());
    // Fixed results for a fixed key: any change to how ids are derived fails here, and would also
    // give lists and reminders other ids than those handed out before.
    EXPECT_EQ(codec.listId("Work"), "list_c189bda30e8d3ba5ca789bc2ae9417fa");
    EXPECT_EQ(codec.reminderId("Work"), "rem_de876484c5c0edba34047e424fa23def");

    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold.
    const auto isLowerHex = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
        });
    };
    for (const char* identifier : {"", "x", "ABC-123", "with space ü"}) {
        const std::string list = codec.listId(identifier);
        const std::string reminder = codec.reminderId(identifier);
        EXPECT_EQ(list.size(), 5u + 32u);
        EXPECT_EQ(reminder.size(), 4u + 32u);
        EXPECT_TRUE(list.starts_with("list_") && isLowerHex(list.substr(5)));
        EXPECT_TRUE(reminder.starts_with("rem_") && isLowerHex(reminder.substr(4)));
        // The same identifier gives different digits as a list and as a reminder, so the two ids
        // differ in more than their prefix.
        EXPECT_NE(list.substr(5), reminder.substr(4));
        // A codec made anew from the same key agrees, so ids last as long as the key does.
        EXPECT_EQ(ReminderIdentifierCodec(keyBytes()).listId(identifier), list);
    }
    // Changing a single byte of the key, from 0 to 1, must change the ids of both kinds.
    Bytes other = keyBytes();
    other[0] = 1;
    EXPECT_NE(ReminderIdentifierCodec(other).listId("Work"), codec.listId("Work"));
    EXPECT_NE(ReminderIdentifierCodec(other).reminderId("Work"), codec.reminderId("Work"));
}

}  // namespace
}  // namespace orvell::reminders

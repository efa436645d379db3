/*
 * Checks what the connector keeps between runs: a 32-byte key, the policies and the times of
 * recent changes. The store loads this state from a JSON file, or starts with a new key, and
 * writes the file only through update. The codec uses the key to turn Notes ids into the ids
 * handed out, so losing the key changes all of them. The change counter is tested apart from the
 * store, with the current time passed in.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numeric>

#include "connectors/notes/NotesConnectorState.hpp"
#include "connectors/notes/NotesIdentifierCodec.hpp"
#include "connectors/notes/NotesStateStore.hpp"
#include "tests/support/JsonFixtures.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::notes {
namespace {

using testing::permissionsOf;
using testing::readFile;
using testing::TemporaryFolder;

// The key in this text has to stay the one keyBytes() builds, since tests compare the two.
constexpr std::string_view kState =
    R"({"idKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","policies":{"records":{}},)"
    R"("changes":{"changes":{"app.one":[1,2]}}})";

// The bytes 0 to 31 in order: a fixed key, easily told from a newly made one.
Bytes keyBytes() {
    Bytes key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    return key;
}

// The stream is a temporary, so the file is closed when the statement ends and a store can read it
// at once.
void writeText(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(NotesConnectorStateTest, ReadsAndWritesItsJsonForm) {
    NotesConnectorState state;
    state.idKey.bytes = keyBytes();
    state.changes = NotesChangeCounter({{"app.one", {1, 2}}});
    expectRoundTrip(kState, state);

    // Each top-level key is required. A state without one of them is refused, not filled in with
    // defaults.
    for (const char* key : {"idKey", "policies", "changes"}) {
        expectReadFails<NotesConnectorState>(withoutKey(kState, key), key);
    }
    for (const char* idKey : {R"("not base64!")", R"(7)", R"("AAE")"}) {
        SCOPED_TRACE(idKey);
        expectReadFails<NotesConnectorState>(withKey(kState, "idKey", idKey));
    }
    // The stamps stand directly under the outer "changes", without the inner object of the same
    // name.
    expectReadFails<NotesConnectorState>(withKey(kState, "changes", R"({"app.one":[1]})"));
}

// Follows a store from no file, through its first write, to a second store that reads the same
// state back.
TEST(NotesStateStoreTest, StartsFreshWithoutAFileAndWritesOnTheFirstUpdate) {
    TemporaryFolder folder;
    const auto file = folder / "Orvell Notes" / "connector-state.json";
    NotesStateStore store(file);
    EXPECT_EQ(store.state().idKey.bytes.size(), 32u);
    EXPECT_FALSE(std::filesystem::exists(file));

    store.update([](NotesConnectorState&) {});  // nothing changed: still written
    ASSERT_TRUE(std::filesystem::exists(file));
    // Only the owner may read the file or enter its folder, as the file holds the key.
    EXPECT_EQ(permissionsOf(file), 0600u);
    EXPECT_EQ(permissionsOf(file.parent_path()), 0700u);
    const std::string text = readFile(file).value_or("");
    EXPECT_NE(text.find(R"("changes":{"changes":{}})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("policies":{"records":{}})"), std::string::npos) << text;
    EXPECT_EQ(decodeJson<NotesConnectorState>(text), store.state());

    // update hands back whatever the function returns, here the count that includes the change
    // just recorded. The fresh store opened afterwards shows that the change reached the file.
    const std::int64_t counted = store.update([](NotesConnectorState& state) {
        state.changes.record("app.one", 1000);
        return state.changes.count("app.one", 1000);
    });
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(NotesStateStore(file).state(), store.state());

    EXPECT_EQ(NotesStateStore::defaultURL().filename(), "connector-state.json");
    EXPECT_EQ(NotesStateStore::defaultURL().parent_path().filename(), "Orvell Notes");
}

// A file that can't be read doesn't stop the store from opening. It gets a new key, so ids handed
// out under the old one no longer match.
TEST(NotesStateStoreTest, AFileThatDoesNotReadGivesANewKey) {
    TemporaryFolder folder;
    const auto file = folder / "connector-state.json";
    writeText(file, kState);
    EXPECT_EQ(NotesStateStore(file).state().idKey.bytes, keyBytes());

    for (const std::string& text :
         {withoutKey(kState, "changes"), withKey(kState, "idKey", R"("%%%")"),
          std::string("{not json")}) {
        SCOPED_TRACE(text);
        writeText(file, text);
        NotesStateStore store(file);
        EXPECT_NE(store.state().idKey.bytes, keyBytes());
        EXPECT_EQ(store.state().idKey.bytes.size(), 32u);
        EXPECT_EQ(readFile(file).value_or(""), text);  // left until the first update
    }

    const auto missing = folder / "missing.json";
    // Neither store has written anything, so each makes its own key and the two differ.
    EXPECT_NE(NotesStateStore(missing).state().idKey, NotesStateStore(missing).state().idKey);
}

// The digest is 32 hex digits, which gives 7 + 32 = 39 characters for a folder and 5 + 32 = 37 for
// a note.
TEST(NotesIdentifierCodecTest, MakesPrefixedLowerCaseDigests) {
    const NotesIdentifierCodec codec(keyBytes());
    const std::string id = "x-coredata://ABC/ICNote/p1";
    // An empty id and one with spaces at its ends are digested as they stand, neither trimmed nor
    // refused.
    for (const std::string& notesId : {id, std::string(), std::string(" x-coredata://abc ")}) {
        SCOPED_TRACE(notesId);
        const std::string folder = codec.folderId(notesId);
        const std::string note = codec.noteId(notesId);
        ASSERT_EQ(folder.size(), 39u);
        ASSERT_EQ(note.size(), 37u);
        EXPECT_EQ(folder.substr(0, 7), "folder_");
        EXPECT_EQ(note.substr(0, 5), "note_");
        // Both kinds share one digest for the same Notes id; only the prefix tells them apart.
        EXPECT_EQ(folder.substr(7), note.substr(5));
        for (char c : note.substr(5)) {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
        }
        EXPECT_EQ(NotesIdentifierCodec(keyBytes()).noteId(notesId), note);
    }
    EXPECT_NE(codec.noteId(id), codec.noteId("x-coredata://abc/ICNote/p1"));  // case kept
    // Flipping a single bit of the key must already change the id.
    Bytes other = keyBytes();
    other[0] ^= 1;
    EXPECT_NE(NotesIdentifierCodec(other).noteId(id), codec.noteId(id));
}

// A stamp counts while it is less than 86,400,000 milliseconds old, so one exactly a day old is
// out. Stamps later than now count too.
TEST(NotesChangeCounterTest, CountsChangesOfTheLastDay) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kNow = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::vector<std::int64_t> stamps;
        std::int64_t now;
        std::int64_t count;
    };
    // The extreme cases guard the arithmetic: kMax minus kMin doesn't fit in 64 bits, and neither
    // does a day subtracted from kMin.
    const Case cases[] = {
        {"none", {}, kNow, 0},
        {"just inside", {kNow - 86'399'999}, kNow, 1},
        {"exactly a day", {kNow - 86'400'000}, kNow, 0},
        {"later than now", {kNow + 5}, kNow, 1},
        {"now", {kNow}, kNow, 1},
        {"lowest stamp", {kMin}, kNow, 0},
        {"highest stamp", {kMax}, kNow, 1},
        {"lowest stamp at the highest now", {kMin}, kMax, 0},
        {"highest stamp at the lowest now", {kMax}, kMin, 1},
        {"lowest now", {kMin}, kMin, 1},
        {"mixed", {kNow - 90'000'000, kNow - 10, kNow}, kNow, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "b" holds only old stamps. Recording for "a" must leave them alone, which the last check
        // in the loop confirms.
        NotesChangeCounter counter({{"a", c.stamps}, {"b", {kMin, 1}}});
        EXPECT_EQ(counter.count("a", c.now), c.count);
        EXPECT_EQ(counter.changes().at("a"), c.stamps);  // counting changes nothing
        counter.record("a", c.now);
        std::vector<std::int64_t> kept;
        // record drops stamps that have left the window, and a counter of one stamp decides here
        // which ones those are. In "mixed" the stamp 90,000,000 back goes, the other two stay, and
        // now is appended.
        for (std::int64_t stamp : c.stamps) {
            if (NotesChangeCounter({{"x", {stamp}}}).count("x", c.now) == 1) {
                kept.push_back(stamp);
            }
        }
        kept.push_back(c.now);
        EXPECT_EQ(counter.changes().at("a"), kept);
        EXPECT_EQ(counter.changes().at("b"), (std::vector<std::int64_t>{kMin, 1}));
    }
    EXPECT_EQ(NotesChangeCounter().count("nobody", kNow), 0);
    NotesChangeCounter fresh;
    fresh.record("new", kNow);
    EXPECT_EQ(fresh.changes().at("new"), std::vector<std::int64_t>{kNow});
}

}  // namespace
}  // namespace orvell::notes

/*
 * Checks a store that keeps a state object in memory and mirrors it to a JSON file. Construction
 * reads the file, or calls the given factory if there is none or it cannot be used; update runs a
 * function on the state and then saves. A failed save is reported through lastSaveSucceeded and
 * does not undo the change. The tests judge the file through its text, its permissions, or a
 * second store opened on the same path.
 */
#include "platform/state/CachedStateStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kit/protocol/json/JsonText.hpp"
#include "platform/state/Base64Data.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::permissionsOf;
using testing::readFile;
using testing::TemporaryFolder;

// A small state with one field of each interesting kind: text, a list of integers and optional
// bytes. jsonFields pairs the JSON names with the members, and the defaulted comparison lets the
// tests compare whole states.
struct ToyState {
    std::string name;
    std::vector<std::int64_t> stamps;
    std::optional<Base64Data> key;

    bool operator==(const ToyState&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("name", &ToyState::name), field("stamps", &ToyState::stamps),
                          field("key", &ToyState::key)};
    }
};

ToyState freshToy() {
    return ToyState{"fresh", {}, std::nullopt};
}

void writeText(const std::filesystem::path& file, std::string_view text) {
    // Creates the parent folder first, since an ofstream does not create folders and would fail
    // without an error here.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(CachedStateStoreTest, StartsFreshWithoutWritingAndSavesEveryUpdatePrivately) {
    TemporaryFolder temp;
    const auto file = temp / "data" / "Orvell Toy" / "connector-state.json";
    CachedStateStore<ToyState> store(file, freshToy);
    EXPECT_EQ(store.state(), freshToy());
    EXPECT_FALSE(std::filesystem::exists(file.parent_path())) << "reading writes nothing";

    // update hands back what the function returns, here 42, so a caller can change the state and
    // take a result in one step.
    const int answer = store.update([](ToyState& state) {
        state.name = "changed";
        // The bytes 00 01 FF split into the six-bit groups 0, 0, 7 and 63, which Base64 writes as
        // AAH/ with no padding.
        state.key = Base64Data{{0, 1, 255}};
        return 42;
    });
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(store.lastSaveSucceeded());
    // Both sides are parsed before the comparison, so spacing in the saved text does not matter.
    EXPECT_EQ(readJson(readFile(file).value()),
              readJson(R"({"key":"AAH/","name":"changed","stamps":[]})"));
    // The file is readable and writable by its owner alone, and the folder made for it is closed
    // to others as well.
    EXPECT_EQ(permissionsOf(file), 0600u);
    EXPECT_EQ(permissionsOf(file.parent_path()), 0700u);

    // A body that changes nothing still writes; the next store reads what was written.
    std::filesystem::remove(file);
    // The file was deleted just before, so the second store can find the state only if this empty
    // update wrote it again.
    store.update([](ToyState&) {});
    CachedStateStore<ToyState> reread(file, freshToy);
    EXPECT_EQ(reread.state(), store.state());
}

TEST(CachedStateStoreTest, AFileThatDoesNotReadGivesAFreshStateAndStaysUntilTheFirstUpdate) {
    // The second case fails for want of stamps and not of key: key is optional, and the next test
    // reads a file without it.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not JSON", "{\"name\":"},
        {"a key missing", R"({"name":"x"})"},
        {"a value of the wrong kind", R"({"name":"x","stamps":[1.5]})"},
        {"bytes that are not Base64", R"({"name":"x","stamps":[],"key":"***"})"},
        {"no object", "[]"},
        {"empty", ""},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TemporaryFolder temp;
        const auto file = temp / "state" / "connector-state.json";
        writeText(file, text);
        CachedStateStore<ToyState> store(file, freshToy);
        EXPECT_EQ(store.state(), freshToy());
        EXPECT_EQ(readFile(file), text);
        // The update starts from the fresh state and replaces the unreadable file, so the stamps
        // are exactly 7, with nothing kept from the old text.
        store.update([](ToyState& state) { state.stamps.push_back(7); });
        EXPECT_EQ(CachedStateStore<ToyState>(file, freshToy).state().stamps,
                  std::vector<std::int64_t>{7});
    }
}

TEST(CachedStateStoreTest, ReadsOnlyARegularFileInAFolderOfItsOwner) {
    const std::string good = R"({"name":"saved","stamps":[1]})";
    TemporaryFolder temp;
    writeText(temp / "real" / "connector-state.json", good);
    EXPECT_EQ(
        CachedStateStore<ToyState>(temp / "real" / "connector-state.json", freshToy).state().name,
        "saved");

    // A link in place of the file, or of its folder, is not followed.
    std::filesystem::create_directories(temp / "linked");
    std::filesystem::create_symlink(temp / "real" / "connector-state.json",
                                    temp / "linked" / "connector-state.json");
    std::filesystem::create_directory_symlink(temp / "real", temp / "folder-link");
    // A FIFO would block a plain read; a folder is no file.
    std::filesystem::create_directories(temp / "fifo");
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // does so here. A store that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((temp / "fifo" / "connector-state.json").c_str(), 0600), 0);
    std::filesystem::create_directories(temp / "folder" / "connector-state.json");
    // A folder anyone may write could hold anyone's file.
    writeText(temp / "open" / "connector-state.json", good);
    // The file inside is valid and would load from a private folder; the folder's permissions
    // alone make the store ignore it.
    std::filesystem::permissions(temp / "open", std::filesystem::perms::all);

    for (const auto& file :
         {temp / "linked" / "connector-state.json", temp / "folder-link" / "connector-state.json",
          temp / "fifo" / "connector-state.json", temp / "folder" / "connector-state.json",
          temp / "open" / "connector-state.json"}) {
        SCOPED_TRACE(file);
        // The two links and the open folder all lead to good content, so a store that read them
        // would show the name saved instead of fresh.
        EXPECT_EQ(CachedStateStore<ToyState>(file, freshToy).state(), freshToy());
    }
}

TEST(CachedStateStoreTest, AFailedSaveKeepsTheChangeInMemory) {
    TemporaryFolder temp;
    writeText(temp / "blocker", "a file where the folder should be");
    // The parent path is a regular file, so the folder cannot be created and the save has to fail.
    CachedStateStore<ToyState> store(temp / "blocker" / "connector-state.json", freshToy);
    store.update([](ToyState& state) { state.name = "kept"; });
    EXPECT_FALSE(store.lastSaveSucceeded());
    EXPECT_EQ(store.state().name, "kept");

    // Text JSON cannot hold is not written over the old file.
    const auto file = temp / "ok" / "connector-state.json";
    CachedStateStore<ToyState> other(file, freshToy);
    other.update([](ToyState& state) { state.name = "good"; });
    const std::optional<std::string> before = readFile(file);
    // The byte FF cannot occur in UTF-8, so this name has no valid JSON form. The save fails and
    // the file keeps the text from the good update.
    other.update([](ToyState& state) { state.name = "bad \xff"; });
    EXPECT_FALSE(other.lastSaveSucceeded());
    EXPECT_EQ(readFile(file), before);
}

TEST(CachedStateStoreTest, WithoutAFileTheStateLivesInMemoryOnly) {
    int made = 0;
    CachedStateStore<ToyState> store(std::nullopt, [&] {
        ++made;
        return freshToy();
    });
    // The factory ran once, during construction, and its result is kept; a second call would drop
    // earlier changes.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(store.url(), std::nullopt);
    store.update([](ToyState& state) { state.stamps = {1, 2}; });
    EXPECT_EQ(store.state().stamps, (std::vector<std::int64_t>{1, 2}));
    // With no file there is nothing to fail, so an update counts as saved.
    EXPECT_TRUE(store.lastSaveSucceeded());
}

}  // namespace
}  // namespace orvell

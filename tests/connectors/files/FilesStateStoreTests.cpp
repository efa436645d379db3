/*
 * Checks how FilesStateStore loads, changes and saves the connector's state in a temporary home.
 * Tests put JSON at the state file's path before building a store, read state(), change it through
 * update() and then look at the file that was written. Without a usable file the state is a fresh
 * one with three suggested folders. A last test changes a FilesConnectorState directly, with no
 * store.
 */
#include "connectors/files/FilesStateStore.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "connectors/files/SharedFolders.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "tests/connectors/files/FilesTesting.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell::files {
namespace {

using orvell::testing::permissionsOf;
using orvell::testing::readFile;
using testing::FilesTestHome;

// An id is "folder_" (7 characters) followed by 32 lower-case hexadecimal digits, 39 in all. The
// short "folder_1" used in saved states below would not pass, so this is for generated ids only.
bool isFolderId(const std::string& id) {
    return id.size() == 39 && id.rfind("folder_", 0) == 0 &&
           id.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
}

// A saved state with one chosen folder; `folder` replaces the folder record's JSON.
std::string savedState(const std::string& folder) {
    return R"({"folders":[)" + folder +
           R"(],"policies":{"records":{}},"changes":{"changes":{"app":[5,6]}}})";
}

// A valid record without a bookmark. The fault cases each change or remove one key of it, so
// nothing else can be the reason for a refusal.
const std::string kChosen =
    R"({"folderId":"folder_1","name":"Taxes","origin":"CHOSEN","path":"/x/Taxes",)"
    R"("wanted":true,"status":"GRANTED"})";

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(FilesStateStoreTest, AFirstRunSuggestsThreeFoldersAndWritesNothing) {
    FilesTestHome place;
    FilesStateStore store(place.stateFile(), place.home());
    const FilesConnectorState state = store.state();
    ASSERT_EQ(state.folders.size(), 3u);
    // Compared by index, so the order of the suggestions is checked along with their contents.
    const std::tuple<std::string, SharedFolderOrigin, std::filesystem::path> expected[] = {
        {"iCloud Drive", SharedFolderOrigin::iCloudDrive,
         place.home() / "Library/Mobile Documents/com~apple~CloudDocs"},
        {"Documents", SharedFolderOrigin::documents, place.home() / "Documents"},
        {"Desktop", SharedFolderOrigin::desktop, place.home() / "Desktop"},
    };
    // A set drops duplicates, so three entries at the end prove the ids differ.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < 3; ++i) {
        const SharedFolderRecord& record = state.folders[i];
        EXPECT_EQ(record.name, std::get<0>(expected[i]));
        EXPECT_EQ(record.origin, std::get<1>(expected[i]));
        EXPECT_EQ(record.path, std::get<2>(expected[i]).native());
        EXPECT_EQ(record.bookmark, std::nullopt);
        EXPECT_TRUE(record.wanted);
        EXPECT_EQ(record.status, PermissionStatus::notDetermined);
        EXPECT_TRUE(isFolderId(record.folderId)) << record.folderId;
        ids.insert(record.folderId);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(state.policies.empty());
    EXPECT_TRUE(state.changes.changes.empty());
    // Even the parent folder must be absent: building a store and reading its state leave the disk
    // untouched.
    EXPECT_FALSE(std::filesystem::exists(place.stateFile().parent_path()));
    EXPECT_EQ(store.url(), place.stateFile());
    EXPECT_EQ(FilesStateStore::defaultURL(), place.stateFile());
}

TEST(FilesStateStoreTest, AFileWithAnyFaultIsIgnoredWhole) {
    // Each text is well-formed JSON, so it must be refused for its content: a missing key, an
    // unknown word, bad Base64 or a number of the wrong kind.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"no changes", R"({"folders":[],"policies":{"records":{}}})"},
        {"unknown status", savedState(withKey(kChosen, "status", R"("MAYBE")"))},
        {"unknown origin", savedState(withKey(kChosen, "origin", R"("DROPBOX")"))},
        {"no wanted", savedState(withoutKey(kChosen, "wanted"))},
        {"a bookmark that is not Base64", savedState(withKey(kChosen, "bookmark", R"("%%")"))},
        {"a stamp that is a fraction", R"({"folders":[],"policies":{"records":{}},)"
                                       R"("changes":{"changes":{"a":[1.5]}}})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // A new home for each case keeps the file saved by one from being loaded by the next.
        FilesTestHome place;
        writeText(place.stateFile(), text);
        FilesStateStore store(place.stateFile(), place.home());
        // These files list no folder or one, so a count of three can come only from the fresh
        // state, with nothing kept from the file.
        EXPECT_EQ(store.state().folders.size(), 3u) << "fresh";
        // A file that was ignored must not block saving: the update replaces it. The stamps 5 and
        // 6 in the saved changes must be gone as well, which the empty "changes" below confirms.
        store.update([](FilesConnectorState& state) { state.folders.clear(); });
        EXPECT_EQ(readJson(readFile(place.stateFile()).value()),
                  readJson(R"({"folders":[],"policies":{"records":{}},"changes":{"changes":{}}})"));
    }
}

TEST(FilesStateStoreTest, SavesPrivatelyAndLeavesOutAnAbsentBookmark) {
    FilesTestHome place;
    writeText(place.stateFile(), savedState(kChosen));
    std::filesystem::permissions(place.stateFile().parent_path(),
                                 std::filesystem::perms::owner_all);
    FilesStateStore store(place.stateFile(), place.home());
    const FilesConnectorState read = store.state();
    ASSERT_EQ(read.folders.size(), 1u);
    EXPECT_EQ(read.folders[0].bookmark, std::nullopt);
    EXPECT_EQ(read.changes.count("app", 6), 2);
    // Removes the folder after the state was read, so the update has to create both folder and
    // file again. The modes checked below are then the store's own work, not left over from the
    // setup.
    std::filesystem::remove_all(place.stateFile().parent_path());

    store.update([](FilesConnectorState& state) {
        // Recording also drops old stamps. Stamp 5 is exactly 86,400,000 before the new one and
        // goes; stamp 6 is 86,399,999 before it and stays, which leaves [6,86400005].
        state.changes.record("app", 86'400'005);
        // The second record is a copy of the first, so only its id and bookmark differ.
        state.folders.push_back(state.folders[0]);
        state.folders[1].folderId = "folder_2";
        state.folders[1].bookmark = Base64Data{{1, 2, 3}};
    });
    EXPECT_EQ(permissionsOf(place.stateFile()), 0600u);
    EXPECT_EQ(permissionsOf(place.stateFile().parent_path()), 0700u);
    const JSONValue written = readJson(readFile(place.stateFile()).value());
    const JSONArray& folders = *written.find("folders")->ifArray();
    // An absent bookmark leaves no key at all, rather than a null.
    EXPECT_FALSE(folders[0].ifObject()->contains("bookmark"));
    // The three bytes 1, 2, 3 are written as four Base64 characters, with no padding.
    EXPECT_EQ(*folders[1].find("bookmark"), JSONValue("AQID"));
    EXPECT_EQ(*written.find("changes"), readJson(R"({"changes":{"app":[6,86400005]}})"));
    // A second store built on the same file must load exactly what the first holds in memory, so
    // nothing is lost in saving.
    EXPECT_EQ(FilesStateStore(place.stateFile(), place.home()).state(), store.state());
}

TEST(FilesStateStoreTest, NewIdsAreRandomHexadecimal) {
    const std::string a = SharedFolderRecord::newId();
    const std::string b = SharedFolderRecord::newId();
    EXPECT_TRUE(isFolderId(a)) << a;
    EXPECT_TRUE(isFolderId(b)) << b;
    EXPECT_NE(a, b);
}

TEST(FilesStateStoreTest, SetStatusKeepsUnknownAsNotDetermined) {
    FilesConnectorState state = FilesConnectorState::fresh("/home/p");
    const std::string id = state.folders[1].folderId;
    state.setStatus(PermissionStatus::denied, id);
    EXPECT_EQ(state.folder(id)->status, PermissionStatus::denied);
    // The status was denied just before, so unknown neither leaves the old value nor is stored as
    // such: it resets the folder to notDetermined.
    state.setStatus(PermissionStatus::unknown, id);
    EXPECT_EQ(state.folder(id)->status, PermissionStatus::notDetermined);
    // A copy taken by value, so the comparison below shows that an id matching no folder changes
    // nothing and adds no record.
    const FilesConnectorState before = state;
    state.setStatus(PermissionStatus::granted, "folder_none");
    EXPECT_EQ(state, before);
}

}  // namespace
}  // namespace orvell::files

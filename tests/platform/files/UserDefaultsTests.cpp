/*
 * Checks a store of settings that lives in memory and in one JSON file. Most tests change it
 * through one instance, then judge the result from outside: by the file's contents, its
 * permissions or a second instance built on the same path. A change is written at once, but an
 * instance notices writes made by others only when told to reload, so the order of edits, reloads
 * and changes decides what a test sees. A file that does not hold a JSON object counts as empty at
 * first reading and is moved to a sibling name by the next change.
 */
#include "platform/files/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/protocol/json/JsonText.hpp"
#include "platform/files/AtomicFileWriter.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::finishesDespiteFifo;
using testing::permissionsOf;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;

// A getter answers only for its own type and otherwise gives nullopt; nothing is converted. So the
// text "1" is no number, true is no integer, and 1 is no boolean. The one overlap is among
// numbers: 1 answers as 1.0 and as the integer 1, while 0.5 has no integer form.
TEST(UserDefaultsTest, TextsBooleansAndNumbersStayApart) {
    TemporaryFolder temp;
    UserDefaults defaults(temp / "Orvell" / "defaults.json");
    defaults.set("text", "YES");
    defaults.set("one", "1");
    defaults.set("flag", true);
    defaults.set("count", 1);
    defaults.set("ratio", 0.5);
    defaults.set("list", JSONArray{1, 2});

    // What each getter must return for the key; nullopt means the getter must decline.
    struct Case {
        const char* key;
        std::optional<std::string> text;
        std::optional<bool> boolean;
        std::optional<double> number;
        std::optional<std::int64_t> integer;
    };
    const Case cases[] = {
        {"text", "YES", std::nullopt, std::nullopt, std::nullopt},
        {"one", "1", std::nullopt, std::nullopt, std::nullopt},
        {"flag", std::nullopt, true, std::nullopt, std::nullopt},
        {"count", std::nullopt, std::nullopt, 1.0, 1},
        {"ratio", std::nullopt, std::nullopt, 0.5, std::nullopt},
        {"list", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // Read from this instance and from a fresh one that reads the file.
    UserDefaults reread(defaults.file());
    // The second instance has to be built after the last set, because it would not see a later
    // write by the first one.
    for (const UserDefaults* source : {&defaults, &reread}) {
        for (const Case& c : cases) {
            EXPECT_EQ(source->string(c.key), c.text) << c.key;
            EXPECT_EQ(source->boolean(c.key), c.boolean) << c.key;
            EXPECT_EQ(source->number(c.key), c.number) << c.key;
            EXPECT_EQ(source->integer(c.key), c.integer) << c.key;
        }
    }
    // No typed getter returns a list, so the untyped value shows that it survived the trip through
    // the file.
    EXPECT_EQ(reread.value("list"), JSONValue(JSONArray{1, 2}));
}

TEST(UserDefaultsTest, ChangesAreWrittenThroughPrivately) {
    TemporaryFolder temp;
    const auto file = temp / "config" / "Orvell" / "defaults.json";
    UserDefaults defaults(file);
    EXPECT_TRUE(defaults.snapshot().empty());
    EXPECT_FALSE(std::filesystem::exists(file)) << "reading creates nothing";

    // The result tells whether the change is saved. This first one also has to create both missing
    // folders.
    EXPECT_TRUE(defaults.set("OrvellMessagesOn", true));
    EXPECT_TRUE(defaults.set("OrvellPausedAll", true));
    EXPECT_TRUE(defaults.remove("OrvellPausedAll"));
    // Removing an absent key counts as success, since the wanted state already holds.
    EXPECT_TRUE(defaults.remove("never there"));
    // Comparing parsed JSON leaves spacing out of the test and shows that the removed key is gone
    // from the file too.
    EXPECT_EQ(readJson(readFile(file).value()), JSONValue(JSONObject{{"OrvellMessagesOn", true}}));
    // Settings are for the owner alone: read and write on the file, and entry to the folder that
    // the store made for it.
    EXPECT_EQ(permissionsOf(file), 0600u);
    EXPECT_EQ(permissionsOf(file.parent_path()), 0700u);

    UserDefaults other(file);
    other.set("OrvellBaseURL", "https://example.test/");
    EXPECT_EQ(defaults.string("OrvellBaseURL"), std::nullopt) << "until reloaded";
    defaults.reload();
    EXPECT_EQ(defaults.string("OrvellBaseURL"), "https://example.test/");
}

// JSON has no NaN, and the byte 0xff cannot occur in UTF-8 text. Such a value must not stay in
// memory either: the file is one document of all values, so a single one that cannot be written
// would make the later saves fail as well.
TEST(UserDefaultsTest, AValueWithoutAJsonFormIsNotStored) {
    TemporaryFolder temp;
    UserDefaults defaults(temp / "defaults.json");
    defaults.set("kept", 1);
    EXPECT_FALSE(defaults.set("nan", std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(defaults.set("broken", std::string("\xff")));
    EXPECT_EQ(defaults.value("nan"), std::nullopt);
    EXPECT_TRUE(defaults.set("later", 2)) << "later changes still save";
    EXPECT_EQ(UserDefaults(defaults.file()).integer("later"), 2);
}

TEST(UserDefaultsTest, AnUnreadableFileReadsAsEmptyAndIsKeptAside) {
    // The first text is malformed; the other two are valid JSON whose top level is not an object,
    // which is just as unusable for keyed values.
    for (const char* contents : {"{not json", "[1,2]", "\"text\""}) {
        SCOPED_TRACE(contents);
        TemporaryFolder temp;
        const auto file = temp / "defaults.json";
        AtomicFileWriter::writeFile(file, contents);
        UserDefaults defaults(file);
        EXPECT_TRUE(defaults.snapshot().empty());
        EXPECT_TRUE(defaults.set("OrvellKeepAwake", true));
        // The old bytes must be kept aside before the new file takes the name, or the change would
        // destroy what the user had written.
        EXPECT_EQ(readFile(temp / "defaults.json.unreadable"), contents);
        EXPECT_EQ(UserDefaults(file).boolean("OrvellKeepAwake"), true);
    }
}

// A person's edit with a mistake, read while the application runs, keeps what was read before;
// the next change keeps the edit aside and writes the last good values with the change.
TEST(UserDefaultsTest, AReloadOfAnUnreadableFileKeepsTheLastGoodValues) {
    TemporaryFolder temp;
    const auto file = temp / "defaults.json";
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("OrvellNotesOn", true));
    // The text breaks off inside the literal true, as a half-finished edit would.
    AtomicFileWriter::writeFile(file, R"({"OrvellNotesOn": tru)");
    // False says that the file was not taken over; the values in memory stay as they were.
    EXPECT_FALSE(defaults.reloadKeepingLastGood());
    EXPECT_EQ(defaults.boolean("OrvellNotesOn"), true);
    ASSERT_TRUE(defaults.set("OrvellNotesSetUp", true));
    EXPECT_EQ(readFile(temp / "defaults.json.unreadable"), R"({"OrvellNotesOn": tru)");
    // The new file is written from memory, so it holds the value read before the bad edit as well
    // as the new one.
    EXPECT_EQ(UserDefaults(file).snapshot(), (JSONObject{{"OrvellNotesOn", JSONValue(true)},
                                                         {"OrvellNotesSetUp", JSONValue(true)}}));

    AtomicFileWriter::writeFile(file, R"({"OrvellNotesOn": false})");
    EXPECT_TRUE(defaults.reloadKeepingLastGood());
    // A good file replaces the values in memory instead of merging with them: OrvellNotesSetUp is
    // gone because the file lacks it.
    EXPECT_EQ(defaults.snapshot(), (JSONObject{{"OrvellNotesOn", JSONValue(false)}}));
    std::filesystem::remove(file);
    // A missing file is a valid, empty state, so it clears the values and reports success, unlike
    // a broken file.
    EXPECT_TRUE(defaults.reloadKeepingLastGood());
    EXPECT_TRUE(defaults.snapshot().empty());
}

// A FIFO or a link in place of the file reads as unreadable, without waiting and without
// following the link, and is kept aside like any unreadable file.
TEST(UserDefaultsTest, AnythingButARegularFileIsUnreadable) {
    TemporaryFolder temp;
    {
        SCOPED_TRACE("a FIFO");
        const auto file = temp / "fifo" / "defaults.json";
        std::filesystem::create_directory(file.parent_path());
        // The optional lets the constructor run inside the lambda. Opening a FIFO for reading
        // normally blocks until a writer appears, so the constructor is the step that could hang.
        std::optional<UserDefaults> defaults;
        EXPECT_TRUE(finishesDespiteFifo(file, [&] { defaults.emplace(file); }));
        ASSERT_TRUE(defaults.has_value());
        EXPECT_TRUE(defaults->snapshot().empty());
        EXPECT_TRUE(defaults->set("OrvellKeepAwake", true));
        // The FIFO itself is renamed, and a regular file takes its place, which the fresh instance
        // then reads.
        EXPECT_TRUE(std::filesystem::is_fifo(temp / "fifo" / "defaults.json.unreadable"));
        EXPECT_EQ(UserDefaults(file).boolean("OrvellKeepAwake"), true);
    }
    {
        SCOPED_TRACE("a link");
        const auto file = temp / "link" / "defaults.json";
        std::filesystem::create_directory(file.parent_path());
        AtomicFileWriter::writeFile(temp / "elsewhere.json", R"({"OrvellKeepAwake":false})");
        std::filesystem::create_symlink(temp / "elsewhere.json", file);
        UserDefaults defaults(file);
        // The link's target holds false, so an answer of false here would mean that the link had
        // been followed.
        EXPECT_EQ(defaults.boolean("OrvellKeepAwake"), std::nullopt);
        EXPECT_TRUE(defaults.set("OrvellKeepAwake", true));
        // The target is unchanged: the save replaced the link and did not write through it.
        EXPECT_EQ(readFile(temp / "elsewhere.json"), R"({"OrvellKeepAwake":false})");
        EXPECT_TRUE(std::filesystem::is_symlink(temp / "link" / "defaults.json.unreadable"));
    }
    {
        SCOPED_TRACE("a link in place of the folder");
        std::filesystem::create_directory(temp / "real");
        std::filesystem::create_directory_symlink(temp / "real", temp / "Orvell");
        UserDefaults defaults(temp / "Orvell" / "defaults.json");
        // Nothing can be saved through a linked folder, yet the value still holds in memory. This
        // differs from a value without a JSON form, which is dropped altogether.
        EXPECT_FALSE(defaults.set("OrvellKeepAwake", true));
        EXPECT_EQ(defaults.boolean("OrvellKeepAwake"), true) << "kept for this run";
        // Not even a temporary file may be left behind the link.
        EXPECT_TRUE(std::filesystem::is_empty(temp / "real"));
    }
}

TEST(UserDefaultsTest, TheStandardFileIsInTheConfigHome) {
    TemporaryFolder temp;
    ScopedEnvironment config("XDG_CONFIG_HOME", (temp / "config").string());
    // The location follows the variable's value at the time of the call, with the application's
    // folder and file name appended.
    EXPECT_EQ(UserDefaults::standardLocation(), temp / "config" / "Orvell" / "defaults.json");
}

}  // namespace
}  // namespace orvell

/*
 * Checks how the connector's saved state starts out, survives a restart and ages. A change goes
 * through update, which hands the state to a function; with a path the store writes the result to
 * that file, and a second store on the same path shows what was kept. Without a path nothing
 * reaches the disk. Times are plain milliseconds passed in by the tests, so the window edges can
 * be hit exactly.
 */
#include "connectors/browser/BrowserStateStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kit/protocol/json/JsonText.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::browser {
namespace {

using orvell::testing::ScopedEnvironment;
using orvell::testing::TemporaryFolder;

// The unnamed stream closes at the end of its statement, so the text is on disk before a store
// opens the file.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The mask drops the file type bits and keeps the permission bits. If stat fails, the zeroed
// struct makes this return 0 next to the recorded failure.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

AgentPolicy<BrowserRules> policy(std::string agentId) {
    AgentPolicy<BrowserRules> p;
    p.agentId = std::move(agentId);
    p.name = "App";
    p.access = AccessLevel::read;
    return p;
}

TEST(BrowserStateStoreTest, TheDefaultFileLivesInTheBrowserFolderOfTheDataHome) {
    TemporaryFolder folder;
    ScopedEnvironment data("XDG_DATA_HOME", folder.path().string());
    EXPECT_EQ(BrowserStateStore::defaultURL(), folder / "Orvell Browser" / "connector-state.json");
}

TEST(BrowserStateStoreTest, AMemoryStoreCountsAndRecordsWithoutTouchingTheDisk) {
    TemporaryFolder folder;
    ScopedEnvironment data("XDG_DATA_HOME", folder.path().string());
    BrowserStateStore store(std::nullopt);
    store.update([](BrowserConnectorState& s) { s.actions.record("a", 1'000); });
    EXPECT_EQ(store.state().actions.count("a", 2'000), 1);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(BrowserStateStoreTest, UnreadableFilesStartEmpty) {
    // In order: empty, not JSON, no actions, no policies, a time given as text, and policies as an
    // array. One bad part discards the whole file, so state is never half loaded.
    const std::string cases[] = {
        "",
        "not json",
        R"({"policies":{"records":{}}})",
        R"({"actions":{"actions":{}}})",
        R"({"policies":{"records":{}},"actions":{"actions":{"a":["x"]}}})",
        R"({"policies":[],"actions":{"actions":{}}})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        TemporaryFolder folder;
        writeText(folder / "state.json", text);
        BrowserStateStore store(folder / "state.json");
        EXPECT_EQ(store.state(), BrowserConnectorState::fresh());
    }
}

TEST(BrowserStateStoreTest, ChangesAreSavedAtOnceAndReadBack) {
    TemporaryFolder folder;
    const auto file = folder / "Orvell Browser" / "connector-state.json";
    {
        BrowserStateStore store(file);
        store.update([](BrowserConnectorState& s) {
            s.policies.apply({policy("app")});
            s.actions.record("app", 5);
        });
    }
    // Neither the file nor its folder existed before the store saved, so both modes come from the
    // store.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    const JSONValue saved =
        readJson(std::string(std::istreambuf_iterator<char>(std::ifstream(file).rdbuf()), {}));
    EXPECT_EQ(writeJson(*saved.find("actions")), R"({"actions":{"app":[5]}})");

    BrowserStateStore again(file);
    EXPECT_TRUE(again.state().policies.effective("app"));
    EXPECT_EQ(again.state().actions.count("app", 5), 1);
}

TEST(BrowserStateStoreTest, TheActionWindowIsOneDayLessOneMillisecond) {
    BrowserActionCounter counter;
    counter.record("a", 0);
    counter.record("a", 1'000);
    counter.record("b", 0);
    // Recording drops old times of the same key only: at 86,400,500 the time 0 has reached the
    // full day and goes, while 1,000 is 86,399,500 ms old and stays.
    counter.record("a", 86'400'500);
    EXPECT_EQ(counter.actions.at("a"), (std::vector<std::int64_t>{1'000, 86'400'500}));
    EXPECT_EQ(counter.actions.at("b"), (std::vector<std::int64_t>{0}));  // untouched

    BrowserActionCounter one;
    one.record("a", 10);
    struct Case {
        std::int64_t now;
        std::int64_t count;
    };
    // The entry at 10 counts at age 86,399,999 and no longer at 86,400,000. With now at 5 it lies
    // in the future and still counts.
    const Case cases[] = {{10 + 86'399'999, 1}, {10 + 86'400'000, 0}, {5, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(one.count("a", c.now), c.count) << c.now;
    }
    EXPECT_EQ(one.count("nobody", 10), 0);
}

}  // namespace
}  // namespace orvell::browser

/*
 * Checks that changes in a folder tree of task files reach subscribers, and that the set of
 * watched folders follows the tree. The fixture makes real folders but delivers events by hand
 * through a fake event source and a manual loop, so a test can assert right after firing one. The
 * fake has its own record of existing folders, so a test that adds a folder to be watched makes it
 * on disk and tells the fake too. The last test uses inotify, an Asio loop and a child process
 * instead, and follows a written file through source and watcher to the connector's scan.
 */
#include "connectors/reminders/VdirChangeSource.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connectors/reminders/ReminderIdentifierCodec.hpp"
#include "connectors/reminders/RemindersChangeWatcher.hpp"
#include "connectors/reminders/RemindersConnector.hpp"
#include "connectors/reminders/VdirRemindersStore.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/files/InotifyFileEventSource.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FakeFileEventSource.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::reminders {
namespace {

namespace fs = std::filesystem;
using orvell::testing::FakeFileEventSource;
using orvell::testing::TemporaryFolder;

// An output stream doesn't make missing folders, so they come first. The stream is a temporary and
// closes at the end of its statement, so the text is in the file on return.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string taskFile(const std::string& uid, const std::string& title) {
    return "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VTODO\nUID:" + uid + "\nSUMMARY:" + title +
           "\nEND:VTODO\nEND:VCALENDAR\n";
}

class VdirChangeSourceTest : public ::testing::Test {
protected:
    VdirChangeSourceTest() {
        for (const fs::path& folder :
             {place.path(), root(), root() / "Home", root() / "acct", root() / "acct" / "Work"}) {
            fs::create_directories(folder);
            events.setExists(folder, true);
        }
        // Subscribed but not started: each test calls start() itself, after it has shaped the
        // tree.
        source.subscribe([this] { ++heard; });
    }
    fs::path root() const { return place / "calendars"; }
    // Running the loop until idle finishes the work the event posted, so callers can check the
    // result at once.
    void fire(const fs::path& folder, const std::string& entry) {
        events.fire(folder, FileEvent{{FileEventFlags::write}, entry});
        loop.runUntilIdle();
    }
    // Order counts, as the result is compared as a whole vector. The empty string stands for the
    // root and is handled apart, because root() / "" would end in a separator and differ from
    // root().
    std::vector<fs::path> watched(std::initializer_list<const char*> below) const {
        std::vector<fs::path> paths;
        for (const char* relative : below) {
            paths.push_back(*relative == '\0' ? root() : root() / relative);
        }
        return paths;
    }

    TemporaryFolder place;
    FakeFileEventSource events;
    ManualLoop loop;
    // Built from the three members above, so it must stay below them.
    VdirChangeSource source{root(), events, loop};
    int heard = 0;
};

TEST_F(VdirChangeSourceTest, WatchesTheRootAccountsAndListsAndTellsOfEveryChange) {
    fs::create_directories(root() / ".hidden");
    fs::create_directory_symlink(root() / "Home", root() / "Linked");
    source.start();
    // The hidden folder and the link are left out, though the link leads to a watched folder.
    EXPECT_EQ(source.watched(), watched({"", "Home", "acct", "acct/Work"}));

    // Adding 10 tells the two subscribers apart: 11 means both heard the event once, and 12 after
    // the next event means only the first still listens.
    const std::uint64_t second = source.subscribe([this] { heard += 10; });
    fire(root() / "acct" / "Work", "a.ics");
    EXPECT_EQ(heard, 11);
    source.unsubscribe(second);
    fire(root() / "Home", "b.ics");
    EXPECT_EQ(heard, 12);
    EXPECT_EQ(events.timesOpened(root() / "Home"), 1) << "a list's own changes keep its watch";
}

TEST_F(VdirChangeSourceTest, WatchesAgainAsFoldersComeAndGo) {
    source.start();
    fs::create_directories(root() / "acct" / "New");
    events.setExists(root() / "acct" / "New", true);
    fire(root() / "acct", "New");
    fs::remove_all(root() / "Home");
    fire(root(), "Home");
    EXPECT_EQ(source.watched(), watched({"", "acct", "acct/New", "acct/Work"}));
    // The watch itself must be released, not just missing from the source's list.
    EXPECT_EQ(events.liveWatches(root() / "Home"), 0);
    EXPECT_EQ(heard, 2);
}

TEST_F(VdirChangeSourceTest, WaitsForAMissingRootInItsParent) {
    fs::remove_all(root());
    source.start();
    EXPECT_EQ(source.watched(), std::vector<fs::path>{place.path()});
    // An event for another entry of the parent is not a change of the calendars.
    fire(place.path(), "elsewhere");
    EXPECT_EQ(heard, 0);

    fs::create_directories(root() / "Home");
    // This entry is the root's own name, so the watch moves from the parent down to the root and
    // its list, and subscribers hear of it once.
    fire(place.path(), "calendars");
    EXPECT_EQ(source.watched(), watched({"", "Home"}));
    EXPECT_EQ(events.liveWatches(place.path()), 0);
    EXPECT_EQ(heard, 1);
}

// Real inotify, a real loop and another process: the change reaches the connector's scan as one
// event.
TEST(VdirChangeSourceInotifyTest, AFileAnotherProcessWritesGivesOneEvent) {
    TemporaryFolder place;
    const fs::path root = place / "calendars";
    writeText(root / "Home" / "milk.ics", taskFile("milk", "Milk"));
    StandInPermissions(place / "permissions.json")
        .set(StandInPermissions::key(PermissionKind::reminders), PermissionStatus::granted);
    VdirRemindersStoreOptions options;
    options.root = root;
    options.permissionsFile = place / "permissions.json";
    auto store = std::make_shared<VdirRemindersStore>(options);
    auto state = std::make_shared<RemindersStateStore>(std::nullopt);
    RemindersConnector connector(store, state, TimeZone::utc(),
                                 [] { return std::chrono::system_clock::now(); });
    // Uses the key from the connector's own state, so the identifiers made here match those the
    // connector gives out.
    const ReminderIdentifierCodec codec(state->state().idKey.bytes);
    ConnectorPoliciesFrame<JSONValue> policies{ConnectorID::reminders, {}};
    policies.agents.push_back(AgentPolicy<JSONValue>{
        "app.one", "app.one", AccessLevel::read,
        readJson(R"({"lists":{"mode":"CHOSEN","listIds":[")" + codec.listId("Home") + "\"]}}")});
    connector.setPolicies(policies);
    ASSERT_TRUE(connector.scanForChanges().empty());  // the first scan takes the snapshot

    AsioLoop loop;
    InotifyFileEventSource inotify;
    auto source = std::make_shared<VdirChangeSource>(root, inotify, loop);
    std::vector<EventFrame> events;
    int scansAfterEvent = 0;
    auto watcher = RemindersChangeWatcher::make(source, loop, [&] {
        // Taken before the scan, so the scan that finds the event doesn't count. The loop stops
        // only after one more scan, which would bring a second event to light if there were one.
        const bool hadEvent = !events.empty();
        for (EventFrame& event : connector.scanForChanges()) {
            events.push_back(std::move(event));
        }
        scansAfterEvent += hadEvent ? 1 : 0;
        if (scansAfterEvent > 0) {
            loop.stop();
        }
    });
    std::unique_ptr<orvell::testing::ChildProcess> writer;
    // Runs once the loop does. Source and watcher start before the writer, so the write can't come
    // too early to be noticed.
    loop.post([&] {
        source->start();
        watcher->start();
        const std::string text = taskFile("bread", "Bread");
        writer = std::make_unique<orvell::testing::ChildProcess>(
            "/bin/sh", std::vector<std::string>{"-c", "printf '%s' \"$1\" > \"$2\"", "sh", text,
                                                (root / "Home" / "bread.ics").native()});
    });
    bool guardPassed = false;
    // Without this a lost change would leave the loop running forever instead of failing the test.
    TimerHandle guard = loop.after(std::chrono::seconds(30), [&] {
        guardPassed = true;
        loop.stop();
    });
    loop.run();
    guard.cancel();
    EXPECT_FALSE(guardPassed);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "reminder.changed");
    ASSERT_NE(events[0].data.find("reminderId"), nullptr);
    EXPECT_EQ(*events[0].data.find("reminderId"), JSONValue(codec.reminderId("bread")));
    EXPECT_EQ(writer->wait(), 0);
    watcher.reset();
    source.reset();
}

}  // namespace
}  // namespace orvell::reminders

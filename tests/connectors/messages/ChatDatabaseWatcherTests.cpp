/*
 * Checks the watcher that reports changes of the chat database, from file events with a slow poll
 * behind them. The first half runs on virtual time with a fake event source, which pins down the
 * exact delays and which watches are open. The second half uses a real loop and inotify to show
 * that real writes and renames wake the watcher and that the connector's own reading does not.
 * Events are gathered into one call after a quiet quarter second, and a wake is also when missing
 * watches are opened again.
 */
#include "connectors/messages/ChatDatabaseWatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "connectors/messages/MessagesConnector.hpp"
#include "connectors/messages/StaticContactNames.hpp"
#include "platform/files/InotifyFileEventSource.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeFileEventSource.hpp"
#include "tests/support/MessagesFixture.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/Unprivileged.hpp"

namespace orvell::messages {
namespace {

using namespace std::chrono_literals;
using testing::FakeFileEventSource;
using testing::MessagesFixture;
using testing::TemporaryFolder;

using Paths = std::vector<std::filesystem::path>;

// ---- on virtual time, with a fake source ----

class ChatDatabaseWatcherTest : public ::testing::Test {
protected:
    // The log does not exist yet, so each test begins with two watched paths. Running the loop
    // until idle lets work queued by start() finish before the test looks.
    void SetUp() override {
        source.setExists(folder, true);
        source.setExists(file, true);
        watcher = ChatDatabaseWatcher::make(database, loop, source, [this] { ++calls; });
        watcher->start();
        loop.runUntilIdle();
    }

    // Members are built in this order and destroyed in reverse: the paths come before the database
    // that needs them, and the watcher comes after the loop and the source, so it goes while both
    // still exist.
    const std::filesystem::path folder = "/home/p/Library/Messages";
    const std::filesystem::path file = folder / "chat.db";
    const std::filesystem::path wal = folder / "chat.db-wal";
    MessagesDatabase database{file, "/home/p"};
    ManualLoop loop;
    FakeFileEventSource source;
    std::shared_ptr<ChatDatabaseWatcher> watcher;
    int calls = 0;
};

TEST_F(ChatDatabaseWatcherTest, WithoutEventsThePollCallsEveryTenSeconds) {
    EXPECT_EQ(watcher->watchedPaths(), (Paths{folder, file}));
    loop.advance(9'999ms);
    EXPECT_EQ(calls, 0);
    loop.advance(1ms);
    EXPECT_EQ(calls, 1);
    loop.advance(10s);
    EXPECT_EQ(calls, 2);
}

TEST_F(ChatDatabaseWatcherTest, ABurstGivesOneCallAQuarterSecondAfterItsLastEvent) {
    // The events fall at 0, 200 and 400 ms, and each one starts the wait again. The loop ends at
    // 600 ms, so the call is due at 650: 49 ms more is too early, and one more reaches it. Without
    // the restart a call would already have come at 250.
    for (int i = 0; i < 3; ++i) {
        source.fire(file, FileEvent{{FileEventFlags::write}});
        loop.advance(200ms);
    }
    EXPECT_EQ(calls, 0);
    loop.advance(49ms);
    EXPECT_EQ(calls, 0);
    loop.advance(1ms);
    EXPECT_EQ(calls, 1);
    // Short of the ten-second poll, so a second call here could only come from the burst.
    loop.advance(5s);
    EXPECT_EQ(calls, 1);
}

TEST_F(ChatDatabaseWatcherTest, ALateLogIsWatchedFromTheFirstWakeAfterItAppears) {
    loop.advance(5s);
    // The log appears without any event being fired, so the poll is what discovers it.
    source.setExists(wal, true);
    EXPECT_EQ(watcher->watchedPaths(), (Paths{folder, file}));
    loop.advance(5s);  // the poll
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(watcher->watchedPaths(), (Paths{folder, file, wal}));
    // Arming again leaves existing sources alone.
    loop.advance(10s);
    // Two wakes have passed since the log appeared, and each path was still opened just once.
    EXPECT_EQ(source.timesOpened(wal), 1);
    EXPECT_EQ(source.timesOpened(folder), 1);
}

TEST_F(ChatDatabaseWatcherTest, AReplacedDatabaseIsWatchedAgainAfterTheNextWake) {
    source.setExists(wal, true);
    // The poll opens the watch on the log, which the third case needs.
    loop.advance(10s);
    struct Case {
        const char* what;
        std::filesystem::path firedOn;
        FileEvent event;
        std::filesystem::path dropped;
    };
    // A watch on a file stays with that file and not with its name, so a replacement would go
    // unnoticed unless the watch is dropped and opened again. The file's own events show that it
    // was deleted or moved away; the folder's events, by entry name, show that something new
    // stands in its place.
    const std::vector<Case> cases{
        {"the file deleted", file, {{FileEventFlags::deleted}}, file},
        {"the file moved away", file, {{FileEventFlags::renamed}}, file},
        {"another file moved over the log", folder, {{FileEventFlags::write}, "chat.db-wal"}, wal},
        {"the database created anew", folder, {{FileEventFlags::write}, "chat.db"}, file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int opened = source.timesOpened(c.dropped);
        const int before = calls;
        source.fire(c.firedOn, c.event);
        loop.runUntilIdle();
        // The old watch ends as soon as the event is handled, before the quarter second has
        // passed, and the folder's watch stays open meanwhile to notice a new file.
        EXPECT_EQ(source.liveWatches(c.dropped), 0);
        EXPECT_EQ(source.liveWatches(folder), 1);
        loop.advance(250ms);
        EXPECT_EQ(calls, before + 1);
        // The new watch is opened at the wake, so a file replaced in between is watched under its
        // name again.
        EXPECT_EQ(source.liveWatches(c.dropped), 1);
        EXPECT_EQ(source.timesOpened(c.dropped), opened + 1);
    }
    // An entry of another name changes no source.
    source.fire(folder, FileEvent{{FileEventFlags::write}, "chat.db-shm"});
    loop.advance(250ms);
    // One opening in SetUp and one for each of the three cases that drop the database file. The
    // event for chat.db-shm adds none.
    EXPECT_EQ(source.timesOpened(file), 4);
    EXPECT_EQ(watcher->watchedPaths(), (Paths{folder, file, wal}));
}

TEST_F(ChatDatabaseWatcherTest, StopEndsThePendingCallThePollAndEveryWatch) {
    source.fire(file, FileEvent{{FileEventFlags::write}});
    // Stops in the middle of the quarter-second wait, so a call is pending at that moment.
    loop.advance(100ms);
    watcher->stop();
    loop.runUntilIdle();
    source.fire(file, FileEvent{{FileEventFlags::write}});
    // Long enough for six polls, had the poll survived.
    loop.advance(1min);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(watcher->watchedPaths().empty());
    EXPECT_EQ(source.liveWatches(folder) + source.liveWatches(file), 0);

    // It may start again.
    watcher->start();
    loop.runUntilIdle();
    EXPECT_EQ(watcher->watchedPaths(), (Paths{folder, file}));
    // The poll counts its ten seconds afresh from the second start.
    loop.advance(10s);
    EXPECT_EQ(calls, 1);
}

TEST_F(ChatDatabaseWatcherTest, AGoneWatcherIsNeverCalled) {
    source.fire(file, FileEvent{{FileEventFlags::write}});
    loop.runUntilIdle();
    auto later = ChatDatabaseWatcher::make(database, loop, source, [this] { ++calls; });
    later->start();
    // Released before the loop has run again, so anything start() queued has to cope with the
    // watcher being gone. The other watcher is released with a call pending.
    later.reset();
    watcher.reset();
    loop.advance(1min);
    EXPECT_EQ(calls, 0);
}

// ---- on a real loop, with inotify ----

// Forwards to inotify and records every event that reaches a watch, in order.
class RecordingSource final : public FileEventSource {
public:
    std::unique_ptr<FileWatch> watch(const std::filesystem::path& path, MainLoop& loop,
                                     Handler handler) override {
        // Held through a shared pointer so that the wrapping lambda can be copied whatever kind of
        // callable Handler is. The path is captured by value, as the reference may be gone when an
        // event arrives.
        auto shared = std::make_shared<Handler>(std::move(handler));
        return inotify.watch(path, loop, [this, path, shared](const FileEvent& event) {
            // Recorded before it is passed on, so a handler that ends the wait finds its event
            // already in the list.
            seen.emplace_back(path, event);
            (*shared)(event);
        });
    }

    InotifyFileEventSource inotify;
    std::vector<std::pair<std::filesystem::path, FileEvent>> seen;
};

class ChatDatabaseWatcherInotifyTest : public ::testing::Test {
protected:
    // Runs the loop until `done` holds after a call or an event, or the generous guard passes.
    bool runUntil(const std::function<void()>& change, std::function<bool()> done) {
        until = std::move(done);
        bool guardPassed = false;
        TimerHandle guard = loop.after(20s, [&] {
            guardPassed = true;
            loop.stop();
        });
        // The change runs inside the loop, so what it causes is handled by this run. The condition
        // is tested right afterwards because it may hold already, with no later event or call to
        // test it again.
        loop.post([&] {
            change();
            check();
        });
        loop.run();
        // Left running, the guard would stop a later run and write to a local variable that no
        // longer exists.
        guard.cancel();
        // The condition refers to variables of the calling test, so later events must not evaluate
        // it.
        until = nullptr;
        return !guardPassed;
    }
    void check() {
        if (until && until()) {
            loop.stop();
        }
    }

    std::shared_ptr<ChatDatabaseWatcher> startWatcher(const MessagesDatabase& database) {
        // The poll is off: only a file event can wake the watcher.
        auto watcher = ChatDatabaseWatcher::make(
            database, loop, source,
            [this] {
                // Counts first, since conditions passed to runUntil look at the count.
                ++calls;
                check();
            },
            24h);
        watcher->start();
        return watcher;
    }

    // The folder is declared first so that it is removed last, after the source and loop have let
    // go of it.
    TemporaryFolder temp;
    AsioLoop loop;
    RecordingSource source;
    int calls = 0;
    std::function<bool()> until;
};

TEST_F(ChatDatabaseWatcherInotifyTest, AWriteToTheLogAndARenameOverWakeIt) {
    const auto folder = temp / "Messages";
    std::filesystem::create_directories(folder);
    const MessagesDatabase database(folder / "chat.db", temp.path());
    std::ofstream(database.url()) << "db";
    std::ofstream(database.walURL()) << "log";
    auto watcher = startWatcher(database);
    // Three paths mean that the folder, the database and the log are all watched. Changing a file
    // earlier could miss its event.
    ASSERT_TRUE(runUntil([] {}, [&] { return watcher->watchedPaths().size() == 3; }));

    EXPECT_TRUE(runUntil([&] { std::ofstream(database.walURL(), std::ios::app) << "more"; },
                         [&] { return calls > 0; }));

    // Another file moved over the database: watched again after the wake, and its own writes
    // (which the folder does not report) wake the watcher.
    std::ofstream(folder / "replacement") << "new";
    int before = calls;
    EXPECT_TRUE(runUntil([&] { std::filesystem::rename(folder / "replacement", database.url()); },
                         [&] { return calls > before; }));
    // The replacement is watched again by the time the call has been made; otherwise there would
    // be two paths.
    EXPECT_EQ(watcher->watchedPaths().size(), 3u);
    before = calls;
    EXPECT_TRUE(runUntil([&] { std::ofstream(database.url(), std::ios::app) << "row"; },
                         [&] { return calls > before; }));
    watcher->stop();
    // Runs what stop() may have left on the loop before the fixture is torn down.
    loop.poll();
}

TEST_F(ChatDatabaseWatcherInotifyTest, TheConnectorsOwnScansWakeNothing) {
    MessagesFixture fixture(temp / "home");
    const std::int64_t alice = fixture.handle("+15550000001");
    const std::int64_t chat =
        fixture.chat({.guid = "iMessage;-;+15550000001", .participants = {alice}});
    fixture.message({.guid = "m1", .text = "hi", .handle = alice, .date = 1, .chats = {chat}});
    const MessagesDatabase database = fixture.database();
    // Without the log only two paths would be watched, and the wait for three below would run into
    // the guard.
    ASSERT_TRUE(std::filesystem::exists(database.walURL()));
    // The scans below run as an ordinary user, who must reach the files.
    for (auto folder = database.url().parent_path(); folder != temp.path().parent_path();
         folder = folder.parent_path()) {
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
    }

    auto watcher = startWatcher(database);
    ASSERT_TRUE(runUntil([] {}, [&] { return watcher->watchedPaths().size() == 3; }));

    // A marker in a folder of its own, watched by the same descriptor: the kernel queues events
    // in order, so once the marker's arrives, any event the scans caused has arrived before it.
    const auto markers = temp / "markers";
    std::filesystem::create_directories(markers);
    bool marked = false;
    // Goes straight to the inotify source and not through the recording one, so the marker's own
    // event does not appear in the list that has to stay empty.
    auto markerWatch = source.inotify.watch(markers, loop, [&](const FileEvent&) {
        marked = true;
        check();
    });
    ASSERT_NE(markerWatch, nullptr);

    // As an ordinary user, as the agent runs: SQLite run by root hands the log to the database's
    // owner at every open, a change of attributes that no agent makes.
    std::optional<int> scanned;
    // Drops whatever was recorded before the scans, since any entry left afterwards counts as a
    // failure.
    source.seen.clear();
    EXPECT_TRUE(runUntil(
        [&] {
            scanned = testing::runUnprivileged([&] {
                // The state file lies in the temporary folder, outside the watched one, so saving
                // it causes no event there.
                auto store = std::make_shared<ConnectorStateStore>(temp / "state.json");
                MessagesConnector connector(std::make_shared<MessagesDatabase>(database), store,
                                            std::make_shared<NoContactNames>(), nullptr,
                                            std::make_shared<NoSendApproval>(), 0.25, 8.0,
                                            std::make_shared<SystemMessagesClock>(),
                                            PermissionProbe(nullptr, nullptr));
                connector.scanForNewMessages();
                connector.scanForNewMessages();
                connector.replayEvents(std::string("m1"));
                // Row 1 is the single message made above. Checking it shows that the scans really
                // read the database; if they had failed early, the silence would prove nothing.
                return store->state().lastScannedRowID == 1 ? 0 : 1;
            });
            // Written after the scans, so its event comes behind any that they caused.
            std::ofstream(markers / "done") << "x";
        },
        [&] { return marked; }));
    EXPECT_EQ(scanned, 0);
    // The list is checked as well as the count because a call follows its event by a quarter
    // second; the marker can end the run before such a call is made.
    for (const auto& [path, event] : source.seen) {
        ADD_FAILURE() << "event on " << path << " flags " << event.flags.bits << " entry "
                      << event.entry;
    }
    EXPECT_EQ(calls, 0);
    watcher->stop();
    loop.poll();
}

}  // namespace
}  // namespace orvell::messages

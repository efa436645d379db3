/*
 * Drives real file changes through inotify watches and checks which flags and entry names reach
 * the handlers. A test registers watches with record, makes its change inside runUntil, and the
 * handler adds each event to the shared list and stops the loop once the awaited condition holds.
 * The change must come after the watch is in place, or there is nothing to report. The last tests
 * cover lifetimes: cancelling, dropping a watch from its own handler, and a watch that outlives
 * its source.
 */
#include "platform/files/InotifyFileEventSource.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/AsioLoop.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

constexpr std::uint32_t kWrite = FileEventFlags::write;
constexpr std::uint32_t kDeleted = FileEventFlags::deleted;
constexpr std::uint32_t kRenamed = FileEventFlags::renamed;
// inotify has one event for both a mode change and a change in the number of links, so the two
// flags are expected together.
constexpr std::uint32_t kAttribLink = FileEventFlags::attrib | FileEventFlags::link;

// The stream closes on return, which flushes the text, so the change has reached the file before
// the next statement of the caller runs.
void writeText(const std::filesystem::path& path, const std::string& text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
}

// Real inotify on an AsioLoop. Each wait runs the loop until the events seen so far satisfy the
// test, with a generous guard that only ends a test that would otherwise hang.
class InotifyFileEventSourceTest : public ::testing::Test {
protected:
    // A watch that records its events under `name`.
    std::unique_ptr<FileWatch> record(const std::filesystem::path& path, const std::string& name) {
        // The event is stored before the condition is tested, so the condition already sees it.
        // The handler refers to the fixture, while the name is copied into it.
        return source.watch(path, loop, [this, name](const FileEvent& event) {
            seen.push_back({name, event});
            if (until && until()) {
                loop.stop();
            }
        });
    }

    // Runs `change` on the loop, then runs the loop until `done` holds; false after the guard.
    bool runUntil(const std::function<void()>& change, std::function<bool()> done) {
        // Set before the loop starts, so that the very first event can already end the wait.
        until = std::move(done);
        bool guardPassed = false;
        TimerHandle guard = loop.after(20s, [&] {
            guardPassed = true;
            loop.stop();
        });
        // Posted instead of called here, so that the change happens while the loop is running.
        loop.post([&] { change(); });
        loop.run();
        guard.cancel();
        // The condition refers to locals of the calling test, so it must not be left behind for a
        // later event to call.
        until = nullptr;
        return !guardPassed;
    }

    // Every bit in flags must be set, but further bits don't matter. The entry must match exactly:
    // the default empty one stands for an event about the watched path itself.
    bool sawFrom(const std::string& name, std::uint32_t flags, const std::string& entry = {}) {
        for (const auto& [who, event] : seen) {
            if (who == name && (event.flags.bits & flags) == flags && event.entry == entry) {
                return true;
            }
        }
        return false;
    }

    std::size_t countFrom(const std::string& name) const {
        std::size_t count = 0;
        for (const auto& [who, event] : seen) {
            count += who == name ? 1 : 0;
        }
        return count;
    }

    // Members are destroyed in reverse order: the source goes before the loop it delivers on, and
    // the folder goes last.
    TemporaryFolder temp;
    AsioLoop loop;
    InotifyFileEventSource source;
    std::vector<std::pair<std::string, FileEvent>> seen;
    std::function<bool()> until;
};

TEST_F(InotifyFileEventSourceTest, AFileReportsEachKindOfChange) {
    const auto file = temp / "chat.db";
    const auto other = temp / "moved.db";
    struct Case {
        const char* what;
        std::function<void()> change;
        std::uint32_t flags;
    };
    // The move comes last because it takes the file away from the watched path. The lambdas run
    // later, on the loop, and use the paths by reference.
    const std::vector<Case> cases{
        {"a write", [&] { writeText(file, "more", true); }, kWrite},
        {"a mode change", [&] { ::chmod(file.c_str(), 0600); }, kAttribLink},
        {"a second link", [&] { std::filesystem::create_hard_link(file, temp / "link"); },
         kAttribLink},
        {"a move", [&] { std::filesystem::rename(file, other); }, kRenamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All preparation comes before the watch is made, so that it isn't taken for the change
        // under test. Removing a leftover link, for example, changes the link count and would look
        // like the awaited event.
        writeText(file, "start");
        std::filesystem::remove(temp / "link");
        seen.clear();
        auto watch = record(file, "file");
        ASSERT_NE(watch, nullptr);
        EXPECT_TRUE(runUntil(c.change, [&] { return sawFrom("file", c.flags); }));
        watch.reset();
        // Removing a path that doesn't exist is no error, so this also suits the rounds that moved
        // nothing.
        std::filesystem::remove(other);
    }
}

TEST_F(InotifyFileEventSourceTest, ADeletedFileReportsDeleteOnceFreed) {
    // inotify reports the deletion of a watched file once its last link and last open descriptor
    // are gone. Here there is one link and writeText has closed the file, so removing it is
    // enough.
    const auto file = temp / "chat.db-wal";
    writeText(file, "log");
    auto watch = record(file, "file");
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(runUntil([&] { std::filesystem::remove(file); },
                         [&] { return sawFrom("file", kDeleted); }));
}

TEST_F(InotifyFileEventSourceTest, AFolderNamesTheEntriesThatComeAndGoButNotChangesInsideThem) {
    const auto folder = temp / "Messages";
    std::filesystem::create_directory(folder);
    writeText(folder / "existing", "x");
    auto watch = record(folder, "folder");
    ASSERT_NE(watch, nullptr);

    // A write inside an entry reports nothing: the first event is the marker's creation.
    EXPECT_TRUE(runUntil(
        [&] {
            writeText(folder / "existing", "changed", true);
            writeText(folder / "marker", "m");
        },
        [&] { return !seen.empty(); }));
    ASSERT_FALSE(seen.empty());
    // Both writes are made in order in one step, so a report about the existing entry would have
    // come ahead of the marker's.
    EXPECT_EQ(seen.front().second, (FileEvent{{kWrite}, "marker"}));

    struct Case {
        const char* what;
        std::function<void()> change;
        std::string entry;
    };
    // The rows build on each other: the move uses the marker created above, and the deletion
    // removes the file the first row creates. All three arrive as a write on the folder with the
    // entry's name.
    const std::vector<Case> cases{
        {"created", [&] { writeText(folder / "chat.db-wal", ""); }, "chat.db-wal"},
        {"moved in over", [&] { std::filesystem::rename(folder / "marker", folder / "existing"); },
         "existing"},
        {"deleted", [&] { std::filesystem::remove(folder / "chat.db-wal"); }, "chat.db-wal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        EXPECT_TRUE(runUntil(c.change, [&] { return sawFrom("folder", kWrite, c.entry); }));
    }
}

TEST_F(InotifyFileEventSourceTest, APathThatCannotBeOpenedHasNoWatch) {
    // Failure is a null watch and not an exception, whether the file alone or its parent folder as
    // well is missing.
    EXPECT_EQ(source.watch(temp / "missing", loop, [](const FileEvent&) {}), nullptr);
    EXPECT_EQ(source.watch(temp / "missing" / "chat.db", loop, [](const FileEvent&) {}), nullptr);
}

TEST_F(InotifyFileEventSourceTest, ACancelledWatchNeverRunsAndOthersOnTheSameFileKeepGoing) {
    const auto file = temp / "chat.db";
    const auto marker = temp / "marker";
    writeText(file, "start");
    writeText(marker, "start");
    auto first = record(file, "first");
    auto second = record(file, "second");
    auto markerWatch = record(marker, "marker");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    // The write is queued for both; the first is cancelled on the loop before it can run. The
    // marker's write comes after the file's, so once it is seen the second has seen its write.
    EXPECT_TRUE(runUntil(
        [&] {
            writeText(file, "more", true);
            writeText(marker, "more", true);
        },
        [&] { return countFrom("marker") > 0 && countFrom("second") > 0; }));
    // The object is kept after the cancel, so cancel alone has to stop the events. The list is
    // cleared afterwards, so that the zero checked below speaks for the second round only.
    first->cancel();
    seen.clear();
    EXPECT_TRUE(runUntil(
        [&] {
            writeText(file, "again", true);
            writeText(marker, "again", true);
        },
        [&] { return countFrom("marker") > 0 && countFrom("second") > 0; }));
    EXPECT_EQ(countFrom("first"), 0u);
}

TEST_F(InotifyFileEventSourceTest, AHandlerMayCancelItsOwnWatch) {
    const auto file = temp / "chat.db";
    writeText(file, "start");
    // Declared ahead of the watch call because the handler refers to it and resets it.
    std::unique_ptr<FileWatch> watch;
    int calls = 0;
    watch = source.watch(file, loop, [&](const FileEvent&) {
        ++calls;
        // This destroys the watch while its own handler is running, and the handler still uses
        // loop afterwards. Delivery must therefore keep the handler alive until it returns.
        watch.reset();
        loop.stop();
    });
    ASSERT_NE(watch, nullptr);
    bool guardPassed = false;
    TimerHandle guard = loop.after(20s, [&] {
        guardPassed = true;
        loop.stop();
    });
    loop.post([&] {
        // Two writes, so that another event can be waiting when the first call drops the watch;
        // calls must stay at 1 all the same.
        writeText(file, "one", true);
        writeText(file, "two", true);
    });
    loop.run();
    guard.cancel();
    EXPECT_FALSE(guardPassed);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(watch, nullptr);
    // Whatever else was queued for it never runs.
    loop.poll();
    EXPECT_EQ(calls, 1);
}

TEST(InotifyFileEventSourceLifetimeTest, AWatchMayOutliveItsSource) {
    TemporaryFolder temp;
    AsioLoop loop;
    writeText(temp / "file", "x");
    std::unique_ptr<FileWatch> watch;
    {
        // The source is destroyed at the end of this block while the watch lives on, so cancelling
        // and destroying the watch must not depend on the source object.
        InotifyFileEventSource source;
        watch = source.watch(temp / "file", loop, [](const FileEvent&) {});
        ASSERT_NE(watch, nullptr);
    }
    watch->cancel();
    watch.reset();
    loop.poll();
}

}  // namespace
}  // namespace orvell

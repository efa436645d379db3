/*
 * Checks when the watcher calls back: two seconds after it registers or after the last file event,
 * and on a 300-second poll that runs even without access. Most tests use a manual loop and a fake
 * event source, so time moves only when the test advances it and each deadline can be checked to
 * the millisecond. The last test runs inotify on a real loop against a library on disk, to show
 * that an import wakes the watcher while reads do not.
 */
#include "connectors/photos/PhotoLibraryWatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "platform/files/InotifyFileEventSource.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeFileEventSource.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

using namespace std::chrono_literals;
using orvell::testing::FakeFileEventSource;
using Paths = std::vector<std::filesystem::path>;

// The watcher asks for access through a lambda that reads the field, so a test can change the
// permission midway. It is declared after the loop and the source, and is therefore destroyed
// before them.
class PhotoLibraryWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log file is not marked as existing, so a test that wants it watched has to add it.
        source.setExists(folder, true);
        source.setExists(catalog, true);
        watcher = PhotoLibraryWatcher::make(
            catalog, loop, source, [this] { return access; }, [this] { ++calls; });
    }
    const std::filesystem::path folder = "/home/p/.local/share/Photos Library";
    const std::filesystem::path catalog = folder / "catalog.sqlite";
    const std::filesystem::path wal = folder / "catalog.sqlite-wal";
    ManualLoop loop;
    FakeFileEventSource source;
    PhotosAuthorization access = PhotosAuthorization::authorized;
    std::shared_ptr<PhotoLibraryWatcher> watcher;
    int calls = 0;
};

TEST_F(PhotoLibraryWatcherTest, StartingWithAccessWatchesOnceAndCallsTwoSecondsLater) {
    watcher->start();
    watcher->start();
    loop.runUntilIdle();
    EXPECT_TRUE(watcher->isRegistered());
    EXPECT_EQ(watcher->watchedPaths(), (Paths{folder, catalog}));
    loop.advance(1'999ms);
    EXPECT_EQ(calls, 0);
    loop.advance(1ms);
    EXPECT_EQ(calls, 1);
    // This brings the clock to 299 s, one second short of the first poll, so the single call is
    // the one from registering.
    loop.advance(297s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(source.timesOpened(catalog), 1);
}

TEST_F(PhotoLibraryWatcherTest, ABurstGivesOneCallTwoSecondsAfterItsLastEvent) {
    watcher->start();
    loop.advance(2s);
    ASSERT_EQ(calls, 1);
    // Events alternate between folder and catalog to show that they share one delay. The last is
    // followed by 100 ms inside the loop, so 1,899 ms more makes 1,999 and the next millisecond
    // completes the two seconds.
    for (int i = 0; i < 10; ++i) {
        source.fire(i % 2 ? catalog : folder, FileEvent{{FileEventFlags::write}, ""});
        loop.advance(100ms);
    }
    loop.advance(1'899ms);
    EXPECT_EQ(calls, 1);
    loop.advance(1ms);
    EXPECT_EQ(calls, 2);
}

TEST_F(PhotoLibraryWatcherTest, WithoutAccessOnlyThePollRunsUntilAccessIsGiven) {
    access = PhotosAuthorization::notDetermined;
    watcher->start();
    loop.runUntilIdle();
    EXPECT_FALSE(watcher->isRegistered());
    EXPECT_TRUE(watcher->watchedPaths().empty());
    loop.advance(299s);
    EXPECT_EQ(calls, 0);
    loop.advance(1s);
    EXPECT_EQ(calls, 1);  // the poll calls anyway
    EXPECT_FALSE(watcher->isRegistered());

    // Access given: the next tick watches the library.
    access = PhotosAuthorization::limited;
    // The clock is now at 600 s. This tick both registers and makes its own poll call, which is
    // call 2; the registration's call follows at 602 s and the next poll at 900 s.
    loop.advance(300s);
    EXPECT_TRUE(watcher->isRegistered());
    EXPECT_EQ(calls, 2);
    loop.advance(2s);
    EXPECT_EQ(calls, 3);  // the scan that follows the registration
    loop.advance(298s);
    EXPECT_EQ(calls, 4);
}

TEST_F(PhotoLibraryWatcherTest, StartingAgainAfterAccessWatchesAtOnce) {
    access = PhotosAuthorization::denied;
    watcher->start();
    loop.runUntilIdle();
    access = PhotosAuthorization::authorized;
    watcher->start();
    loop.advance(2s);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(watcher->isRegistered());
    loop.advance(298s);  // the first poll keeps its own 300 s from the first start
    EXPECT_EQ(calls, 2);
}

TEST_F(PhotoLibraryWatcherTest, AReplacedCatalogIsWatchedAgainAndTheLogOnceItExists) {
    watcher->start();
    loop.advance(2s);
    source.setExists(wal, true);
    // The event on the folder names the catalog, as when a new file takes its place. An inotify
    // watch stays with the old file, so the catalog has to be opened a second time.
    source.fire(folder, FileEvent{{FileEventFlags::write}, "catalog.sqlite"});
    loop.advance(2s);
    EXPECT_EQ(source.timesOpened(catalog), 2);
    EXPECT_EQ(watcher->watchedPaths(), (Paths{folder, catalog, wal}));
}

TEST_F(PhotoLibraryWatcherTest, NothingRunsOnceTheWatcherIsGone) {
    watcher->start();
    loop.runUntilIdle();
    // Dropped while the call after registering is still due. The 600 s below cover that call, the
    // event and two polls; a callback that kept the watcher alive would show up in the count.
    watcher.reset();
    source.fire(catalog, FileEvent{{FileEventFlags::write}, ""});
    loop.advance(600s);
    EXPECT_EQ(calls, 0);
}

// ---- with inotify on a real loop ----

class PhotoLibraryWatcherInotifyTest : public ::testing::Test {
protected:
    // Runs the loop until `done` holds after a call or an event, or the generous guard passes.
    bool runUntil(const std::function<void()>& change, std::function<bool()> done) {
        until = std::move(done);
        bool guardPassed = false;
        // The guard turns a missing event into a false result instead of a test that hangs.
        TimerHandle guard = loop.after(30s, [&] {
            guardPassed = true;
            loop.stop();
        });
        // The change is posted so that it happens with the loop running, and the check right after
        // it covers a condition that already holds, for which no further event might come.
        loop.post([&] {
            change();
            check();
        });
        loop.run();
        // The guard's handler refers to a local, and done usually refers to the caller's, so both
        // are let go before returning.
        guard.cancel();
        until = nullptr;
        return !guardPassed;
    }
    // Harmless outside runUntil, where until is empty; callbacks may therefore call it at any
    // time.
    void check() {
        if (until && until()) {
            loop.stop();
        }
    }

    // The order of declaration matters: the temporary folder comes before the path inside it, and
    // the builder receives that path before the library does.
    orvell::testing::TemporaryFolder temporary;
    std::filesystem::path folder = temporary / "Photos Library";
    StandInPhotoLibraryBuilder builder{folder};
    StandInPhotoLibrary library{folder};
    AsioLoop loop;
    InotifyFileEventSource inotify;
    int calls = 0;
    std::function<bool()> until;
};

TEST_F(PhotoLibraryWatcherInotifyTest, AnImportWakesItAndReadsDoNot) {
    // The poll (300 s) is far beyond the guard: only a file event can wake the watcher.
    auto watcher = PhotoLibraryWatcher::make(
        library.catalogFile(), loop, inotify, [this] { return library.authorization(); },
        [this] {
            ++calls;
            check();
        });
    watcher->start();
    ASSERT_TRUE(runUntil([] {}, [&] { return calls == 1; }));  // the call after registering

    // Reads as the connector makes them, then a marker file after them: its event comes after
    // any the reads caused, and no call may follow.
    const auto markers = temporary / "markers";
    // The marker folder lies beside the library, not in it, so writing the marker cannot wake the
    // watcher under test. It has to exist before it can be watched.
    std::filesystem::create_directories(markers);
    bool marked = false;
    auto markerWatch = inotify.watch(markers, loop, [&](const FileEvent&) {
        marked = true;
        check();
    });
    ASSERT_NE(markerWatch, nullptr);
    ASSERT_TRUE(runUntil(
        [&] {
            for (int i = 0; i < 3; ++i) {
                library.albums();
                library.assets(LibraryQuery{}, {0, 10});
            }
            std::ofstream(markers / "done") << "x";
        },
        [&] { return marked; }));
    EXPECT_EQ(calls, 1);
    // A call comes two seconds after its event, so an unchanged count alone could hide one still
    // waiting.
    EXPECT_FALSE(watcher->hasPendingCall());

    orvell::testing::PictureRecipe recipe;
    recipe.width = 4;
    recipe.height = 4;
    StandInAsset asset;
    asset.bytes = orvell::testing::makePicture(recipe);
    asset.fileName = "new.jpg";
    // More than one further call is accepted, since an import may touch several files over time.
    EXPECT_TRUE(runUntil([&] { builder.addAsset(asset); }, [&] { return calls > 1; }));
    markerWatch.reset();
}

}  // namespace
}  // namespace orvell::photos

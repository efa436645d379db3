#include "connectors/photos/PhotoLibraryWatcher.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeFileEventSource.hpp"

namespace orvell::photos {
namespace {

using namespace std::chrono_literals;
using orvell::testing::FakeFileEventSource;
using Paths = std::vector<std::filesystem::path>;

class PhotoLibraryWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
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
    loop.advance(297s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(source.timesOpened(catalog), 1);
}

TEST_F(PhotoLibraryWatcherTest, ABurstGivesOneCallTwoSecondsAfterItsLastEvent) {
    watcher->start();
    loop.advance(2s);
    ASSERT_EQ(calls, 1);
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
    source.fire(folder, FileEvent{{FileEventFlags::write}, "catalog.sqlite"});
    loop.advance(2s);
    EXPECT_EQ(source.timesOpened(catalog), 2);
    EXPECT_EQ(watcher->watchedPaths(), (Paths{folder, catalog, wal}));
}

TEST_F(PhotoLibraryWatcherTest, NothingRunsOnceTheWatcherIsGone) {
    watcher->start();
    loop.runUntilIdle();
    watcher.reset();
    source.fire(catalog, FileEvent{{FileEventFlags::write}, ""});
    loop.advance(600s);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvell::photos

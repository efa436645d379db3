#include "connectors/photos/index/ContentIndexer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "connectors/photos/imaging/PhotoEncoder.hpp"
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "tests/connectors/photos/imaging/PictureFixtures.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::photos {
namespace {

// Reads a fixed text from every picture, counting the calls.
class FixtureContentAnalyzer final : public PhotoContentAnalyzing {
public:
    PhotoContent analyze(const DecodedImage&) override {
        ++calls;
        return PhotoContent{{"sign"}, "PARKING", 0};
    }
    std::atomic<int> calls{0};
};

// Holds each analysis until it is cancelled (or a guard time passes, when it reads "LATE"); a
// cancelled analysis fails.
class HoldingContentAnalyzer final : public PhotoContentAnalyzing {
public:
    PhotoContent analyze(const DecodedImage&) override {
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return cancelled_; })) {
            return PhotoContent{{}, "LATE", 0};
        }
        throw ContentAnalysisError("The analysis was cancelled.");
    }
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    bool waitUntilStarted() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return started_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool cancelled_ = false;
};

// Allows work for a number of questions, then refuses.
class CountedConditions final : public IndexingConditions {
public:
    bool mayWork() override { return allowed-- > 0; }
    std::atomic<int> allowed{1'000'000};
};

class ContentIndexerTest : public ::testing::Test {
protected:
    ContentIndexerTest() : builder(folder / "Photos Library"), library(builder.folder()) {
        const std::string jpeg = PhotoEncoder::jpeg(testing::solid(8, 8, {90, 90, 90}), 8,
                                                    PhotoEncoder::maximumBytes, 0.8)
                                     .jpeg;
        for (int i = 0; i < 30; ++i) {
            StandInAsset asset;
            asset.bytes = jpeg;
            asset.fileName = "IMG_" + std::to_string(i) + ".JPG";
            asset.creationDate = 1000.0 * i;
            asset.hidden = i == 3;
            asset.cloudOnly = i == 4;
            ids.push_back(builder.addAsset(asset));
        }
    }

    orvell::testing::TemporaryFolder folder;
    StandInPhotoLibraryBuilder builder;
    StandInPhotoLibrary library;
    PhotoContentIndex index{std::nullopt};
    FixtureContentAnalyzer analyzer;
    CountedConditions conditions;
    std::vector<std::string> ids;
};

TEST_F(ContentIndexerTest, IndexesInBatchesOfTwentyFiveWithoutSleepingBetween) {
    ScopedLogCapture log;
    std::vector<std::int64_t> indexedAtSleep;
    ContentIndexProgress progressAfter;
    {
        std::atomic<ContentIndexer*> running{nullptr};
        ContentIndexer indexer(library, index, analyzer, conditions,
                               [&](std::chrono::seconds pause) {
                                   EXPECT_EQ(pause, std::chrono::seconds(60));
                                   indexedAtSleep.push_back(index.count());
                                   running.load()->stop();
                               });
        running = &indexer;
        EXPECT_EQ(indexer.progress(), (ContentIndexProgress{0, 0}));
        indexer.start();
        // The loop ends at its first sleep; a generous guard keeps a fault from hanging the test.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!indexer.stopped() && std::chrono::steady_clock::now() < guard) {
            std::this_thread::yield();
        }
        progressAfter = indexer.progress();
    }  // joins the loop
    // One sleep, after the batch that found nothing new.
    EXPECT_EQ(indexedAtSleep, std::vector<std::int64_t>{30});
    EXPECT_EQ(index.count(), 30);
    EXPECT_EQ(analyzer.calls, 29);                      // the cloud-only photo was not read
    EXPECT_EQ(index.content(ids[4]), PhotoContent{});   // an empty entry, never retried
    EXPECT_EQ(index.content(ids[3])->text, "PARKING");  // hidden photos too
    EXPECT_TRUE(log.contains("Indexed 25 photos (25 of 30)"));
    EXPECT_TRUE(log.contains("Indexed 5 photos (30 of 30)"));
    for (const std::string& line : log.messages()) {
        EXPECT_EQ(line.find("PARKING"), std::string::npos);
    }
    EXPECT_EQ(progressAfter, (ContentIndexProgress{30, 30}));
}

TEST_F(ContentIndexerTest, ConditionsTurningFalseStopTheBatchBeforeTheNextPhoto) {
    ScopedLogCapture log;
    ContentIndexer indexer(library, index, analyzer, conditions);
    conditions.allowed = 3;
    EXPECT_EQ(indexer.indexBatch(), 3);
    EXPECT_EQ(index.count(), 3);
    EXPECT_TRUE(log.contains("Indexed 3 photos (3 of 30)"));
    EXPECT_EQ(indexer.progress(), (ContentIndexProgress{3, 30}));
    conditions.allowed = 0;
    EXPECT_EQ(indexer.indexBatch(), 0);
}

TEST_F(ContentIndexerTest, StoppingEndsTheWaitAtOnce) {
    conditions.allowed = 0;
    {
        ContentIndexer indexer(library, index, analyzer, conditions);
        indexer.start();  // the loop waits its 60 seconds on the indexer's condition
    }                     // the destructor stops it and joins, without waiting the minute out
    EXPECT_EQ(index.count(), 0);
}

TEST_F(ContentIndexerTest, StoppingCancelsTheAnalysisInProgressAndLeavesItsPhotoUnindexed) {
    HoldingContentAnalyzer holding;
    {
        ContentIndexer indexer(library, index, holding, conditions);
        indexer.start();
        ASSERT_TRUE(holding.waitUntilStarted());
    }  // the destructor stops it, which cancels the analysis, and joins
    EXPECT_TRUE(holding.cancelled());
    // Neither an empty entry (it would never be tried again) nor a late finding.
    EXPECT_EQ(index.count(), 0);
}

TEST_F(ContentIndexerTest, AStoppedIndexerNeitherStartsNorWorks) {
    ContentIndexer indexer(library, index, analyzer, conditions);
    indexer.stop();
    indexer.start();
    EXPECT_EQ(indexer.indexBatch(), 0);
    EXPECT_EQ(index.count(), 0);
}

}  // namespace
}  // namespace orvell::photos

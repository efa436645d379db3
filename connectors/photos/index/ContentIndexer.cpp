/*
 * Runs a loop on one thread that fills the content index batch by batch. `loop` checks library
 * access and the conditions, then calls `indexBatch`, which pages through the library for photos
 * the index lacks, analyses them and stores the results. `mutex_` guards `stopped_`, `lastTotal_`
 * and the start of the thread, and is not held during calls to the library, the analyzer or the
 * index. Stopping is final for an indexer.
 */
#include "connectors/photos/index/ContentIndexer.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/protocol/xpc/OrvellIdentity.hpp"

namespace orvell::photos {

ContentIndexer::ContentIndexer(PhotoLibrary& library, PhotoContentIndex& index,
                               PhotoContentAnalyzing& analyzer, IndexingConditions& conditions,
                               Sleep sleep)
    : library_(library),
      index_(index),
      analyzer_(analyzer),
      conditions_(conditions),
      sleep_(std::move(sleep)),
      log_(std::string(OrvellIdentity::photosBundleIdentifier), "index") {}

ContentIndexer::~ContentIndexer() {
    // The join needs `stop` first, or the loop would never end. A sleep passed to the constructor
    // must return by itself, since `stop` wakes just the built-in wait.
    stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ContentIndexer::start() {
    std::lock_guard guard(mutex_);
    if (thread_.joinable() || stopped_) {
        return;
    }
    thread_ = std::thread([this] {
        // The thread's name is cut to 15 bytes by the system.
        pthread_setname_np(pthread_self(), "Photos.indexer");
        loop();
    });
}

void ContentIndexer::stop() {
    {
        // The flag is set under the lock before the wake, so a thread about to wait can't miss it.
        std::lock_guard guard(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    analyzer_.cancel();
}

bool ContentIndexer::stopped() const {
    std::lock_guard guard(mutex_);
    return stopped_;
}

void ContentIndexer::defaultSleep(std::chrono::seconds duration) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return stopped_; });
}

void ContentIndexer::loop() {
    auto pauseNow = [this] {
        if (sleep_) {
            sleep_(pause);
        } else {
            defaultSleep(pause);
        }
    };
    while (!stopped()) {
        if (!allowsTools(library_.authorization()) || !conditions_.mayWork()) {
            pauseNow();
            continue;
        }
        if (indexBatch() == 0) {
            pauseNow();
        }
    }
}

ContentIndexProgress ContentIndexer::progress() const {
    const std::int64_t indexed = index_.count();
    std::int64_t lastTotal = 0;
    {
        std::lock_guard guard(mutex_);
        lastTotal = lastTotal_;
    }
    // `lastTotal_` is 0 until a batch has scanned the library, so the index's own count stands in:
    // 40 entries give a total of 40.
    return ContentIndexProgress{indexed, std::max(lastTotal, index_.count())};
}

std::int64_t ContentIndexer::indexBatch() {
    LibraryQuery query;
    query.includeHidden = true;
    std::vector<std::string> batch;
    std::int64_t total = 0;
    for (std::int64_t first = 0;; first += pageSize) {
        const AssetPage page = library_.assets(query, PositionRange{first, first + pageSize});
        total = page.total;
        for (const LibraryAsset& asset : page.assets) {
            if (static_cast<std::int64_t>(batch.size()) < batchSize &&
                !index_.contains(asset.localIdentifier)) {
                batch.push_back(asset.localIdentifier);
            }
        }
        // Paging ends at the library's end, at an empty page, or once the batch is full. With 1200
        // photos and a batch that never fills, the pages start at 0, 500 and 1000.
        if (first + pageSize >= page.total || page.assets.empty() ||
            static_cast<std::int64_t>(batch.size()) >= batchSize) {
            break;
        }
    }
    {
        std::lock_guard guard(mutex_);
        lastTotal_ = total;
    }
    std::int64_t handled = 0;
    for (const std::string& identifier : batch) {
        if (!conditions_.mayWork() || stopped()) {
            break;
        }
        PhotoContent content;
        try {
            const DecodedImage thumbnail = library_.thumbnail(identifier, thumbnailPixels, false);
            content = analyzer_.analyze(thumbnail);
        } catch (const PhotoLibraryError&) {
            content = PhotoContent{};
        } catch (const ContentAnalysisError&) {
            content = PhotoContent{};
        }
        // A cancelled analysis throws and arrives here as empty content; this test, placed before
        // `set`, keeps it from being stored as a finished entry.
        if (stopped()) {
            break;  // an analysis cut short says nothing of the photo
        }
        index_.set(content, identifier);
        ++handled;
    }
    if (handled > 0) {
        index_.save();
        log_.info("Indexed %{public}ld photos (%{public}ld of %{public}ld)", handled,
                  index_.count(), total);
    }
    return handled;
}

}  // namespace orvell::photos

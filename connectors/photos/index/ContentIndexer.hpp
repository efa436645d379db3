#pragma once

// ContentIndexer: analyses the library's photos in the background, 25 at a time, into the content
// index, on a thread of its own ("com.quillon.Orvell.Mac.Photos.indexer"). It works only while
// the library is readable and the conditions allow; otherwise, and after a batch that found
// nothing new, it sleeps 60 seconds (stop() ends a sleep at once, and cancels the analysis in
// progress, whose photo is then left for the next start). A photo whose thumbnail or analysis
// fails gets an empty entry and is never tried again. Recognised text is never logged.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "connectors/photos/PhotoContentIndex.hpp"
#include "connectors/photos/PhotoLibrary.hpp"
#include "connectors/photos/index/IndexingConditions.hpp"
#include "connectors/photos/index/PhotoContentAnalyzing.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::photos {

class ContentIndexer {
public:
    static constexpr std::int64_t thumbnailPixels = 512;
    static constexpr std::int64_t batchSize = 25;
    static constexpr std::int64_t pageSize = 500;
    static constexpr std::chrono::seconds pause{60};

    // How the loop waits; the default waits on the indexer's condition, which stop() wakes.
    using Sleep = std::function<void(std::chrono::seconds)>;

    ContentIndexer(PhotoLibrary& library, PhotoContentIndex& index, PhotoContentAnalyzing& analyzer,
                   IndexingConditions& conditions, Sleep sleep = {});
    ~ContentIndexer();  // stops and joins the loop
    ContentIndexer(const ContentIndexer&) = delete;
    ContentIndexer& operator=(const ContentIndexer&) = delete;

    // Starts the loop on the indexer's thread once; later calls (and calls after stop) do nothing.
    void start();
    void stop();
    bool stopped() const;

    ContentIndexProgress progress() const;

    // One batch; the number of photos handled.
    std::int64_t indexBatch();

private:
    void loop();
    void defaultSleep(std::chrono::seconds duration);

    PhotoLibrary& library_;
    PhotoContentIndex& index_;
    PhotoContentAnalyzing& analyzer_;
    IndexingConditions& conditions_;
    Sleep sleep_;
    Logger log_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::int64_t lastTotal_ = 0;
    std::thread thread_;
};

}  // namespace orvell::photos

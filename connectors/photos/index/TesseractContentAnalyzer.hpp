#pragma once

// TesseractContentAnalyzer: the content analyzer of this machine. It reads text only (English,
// with the Tesseract engine): each recognised line is one text observation of the words read
// with a confidence of at least 60; it finds no labels and no faces. One engine per analyzer,
// used by one call at a time; each picture gets at most `deadline` of recognition, and `cancel`
// ends it sooner.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "connectors/photos/index/PhotoContentAnalyzing.hpp"

namespace orvell::photos {

class TesseractContentAnalyzer final : public PhotoContentAnalyzing {
public:
    static constexpr std::chrono::seconds defaultDeadline{10};
    static constexpr int minimumWordConfidence = 60;

    // Throws ContentAnalysisError when the engine or its English data cannot be loaded.
    explicit TesseractContentAnalyzer(std::chrono::milliseconds deadline = defaultDeadline);
    ~TesseractContentAnalyzer() override;

    PhotoContent analyze(const DecodedImage& image) override;
    void cancel() override;

    // The raw observations, before the selection rules.
    ContentObservations observe(const DecodedImage& image);

private:
    struct Engine;
    std::mutex mutex_;
    std::unique_ptr<Engine> engine_;
    std::chrono::milliseconds deadline_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace orvell::photos

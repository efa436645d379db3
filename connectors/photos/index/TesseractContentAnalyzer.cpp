/*
 * Turns a decoded picture into the text that can be read in it. analyze passes the picture to
 * observe, which gathers the confident words line by line, and hands the result to selectContent.
 * The engine is loaded once in the constructor and shared by later calls, so observe holds the
 * mutex from start to end. cancel only raises an atomic flag, which nothing here lowers again:
 * recognition under way stops and later calls to observe throw.
 */
#include "connectors/photos/index/TesseractContentAnalyzer.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <cstdint>
#include <vector>

namespace orvell::photos {

struct TesseractContentAnalyzer::Engine {
    tesseract::TessBaseAPI api;
};

TesseractContentAnalyzer::TesseractContentAnalyzer(std::chrono::milliseconds deadline)
    : engine_(std::make_unique<Engine>()), deadline_(deadline) {
    // Nothing the engine says goes to the terminal: it could quote what a photo shows.
    std::vector<std::string> names{"debug_file"};
    // Paired with names by position. Passing them to Init applies the setting while the engine
    // loads, not just afterwards.
    std::vector<std::string> values{"/dev/null"};
    if (engine_->api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
                          false) != 0) {
        throw ContentAnalysisError("The text recognition engine couldn't be loaded.");
    }
    engine_->api.SetPageSegMode(tesseract::PSM_AUTO);
    engine_->api.SetVariable("user_defined_dpi", "96");
}

TesseractContentAnalyzer::~TesseractContentAnalyzer() {
    engine_->api.End();
}

ContentObservations TesseractContentAnalyzer::observe(const DecodedImage& image) {
    std::lock_guard guard(mutex_);
    // The shift binds tighter than the comparison: a side of 32768 pixels passes, 32769 is
    // refused.
    if (image.width() < 1 || image.height() < 1 || image.width() > 1 << 15 ||
        image.height() > 1 << 15) {
        throw ContentAnalysisError("The picture can't be analysed.");
    }
    if (cancelled_) {
        throw ContentAnalysisError("The analysis was cancelled.");
    }
    const std::vector<std::uint8_t> rgb = image.rgb();
    tesseract::TessBaseAPI& api = engine_->api;
    api.SetImage(rgb.data(), static_cast<int>(image.width()), static_cast<int>(image.height()), 3,
                 static_cast<int>(image.width() * 3));
    // Has to follow SetImage, as it describes the image just set.
    api.SetSourceResolution(96);
    tesseract::ETEXT_DESC monitor;
    monitor.set_deadline_msecs(static_cast<std::int32_t>(deadline_.count()));
    // Asked between words: a cancel ends the recognition after the word in progress.
    monitor.cancel = [](void* cancelled, int) {
        return static_cast<std::atomic<bool>*>(cancelled)->load();
    };
    monitor.cancel_this = &cancelled_;
    if (api.Recognize(&monitor) != 0) {
        api.Clear();
        throw ContentAnalysisError("The picture couldn't be analysed in time.");
    }
    ContentObservations observations;
    std::unique_ptr<tesseract::ResultIterator> words(api.GetIterator());
    std::string line;
    auto finishLine = [&] {
        if (!line.empty()) {
            observations.texts.push_back(TextObservation{line});
        }
        line.clear();
    };
    if (words) {
        do {
            // Tested before the confidence check, so a weak first word still closes the previous
            // line.
            if (words->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                finishLine();
            }
            std::unique_ptr<char[]> word(words->GetUTF8Text(tesseract::RIL_WORD));
            if (!word || words->Confidence(tesseract::RIL_WORD) < minimumWordConfidence) {
                // In a do-while, continue goes on to the Next call, so a skipped word still moves
                // the iterator forward.
                continue;
            }
            line += (line.empty() ? "" : " ") + std::string(word.get());
        } while (words->Next(tesseract::RIL_WORD));
    }
    // The last line has no following line start to close it.
    finishLine();
    api.Clear();
    return observations;
}

void TesseractContentAnalyzer::cancel() {
    // Takes no lock: observe holds the mutex throughout recognition, so waiting for it would delay
    // the cancel until the end.
    cancelled_ = true;
}

PhotoContent TesseractContentAnalyzer::analyze(const DecodedImage& image) {
    return selectContent(observe(image));
}

}  // namespace orvell::photos

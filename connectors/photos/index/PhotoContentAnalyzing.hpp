#pragma once

// PhotoContentAnalyzing: turns a photo's small thumbnail into what the content index keeps
// (labels, recognised text, the number of faces). An analyzer reports raw observations; the
// selection rules below turn them into a PhotoContent the same way for every analyzer.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connectors/photos/PhotoContentIndex.hpp"
#include "platform/image/DecodedImage.hpp"

namespace orvell::photos {

class ContentAnalysisError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PhotoContentAnalyzing {
public:
    virtual ~PhotoContentAnalyzing() = default;
    // Throws ContentAnalysisError when the picture cannot be analysed. Finding nothing is not a
    // failure.
    virtual PhotoContent analyze(const DecodedImage& image) = 0;
    // Ends the analysis in progress, and makes every later one end, with ContentAnalysisError as
    // soon as the analyzer can; safe from any thread. An analyzer that is always quick need not.
    virtual void cancel() {}
};

struct ClassificationObservation {
    std::string identifier;  // "blue_sky"
    double confidence = 0;
    bool precisionAtRecall = false;  // precision of at least 0.7 at a recall of 0.1
};

struct TextObservation {
    std::optional<std::string> bestCandidate;
};

struct ContentObservations {
    std::vector<ClassificationObservation> classifications;  // as the analysis reported them
    std::vector<TextObservation> texts;                      // in reading order
    std::int64_t faces = 0;
};

// Labels: observations meeting the precision test or more confident than 0.6, the 12 most
// confident (ties in reported order), underscores turned into spaces. Text: each observation's
// best candidate, joined by newlines, cut to 2000 characters. Faces: as counted.
PhotoContent selectContent(const ContentObservations& observations);

inline constexpr std::size_t maximumLabels = 12;
inline constexpr std::size_t maximumTextCharacters = 2000;

}  // namespace orvell::photos

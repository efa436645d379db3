/*
 * Turns an analyzer's raw observations into index content: labels are filtered, ranked and capped,
 * texts joined and cut, and the face count kept from going negative.
 */
#include "connectors/photos/index/PhotoContentAnalyzing.hpp"

#include <algorithm>

#include "kit/schemas/CharacterCount.hpp"

namespace orvell::photos {

PhotoContent selectContent(const ContentObservations& observations) {
    PhotoContent content;
    // The pointers refer into `observations`, which outlives them, so sorting moves no strings.
    std::vector<const ClassificationObservation*> kept;
    for (const ClassificationObservation& observation : observations.classifications) {
        if (observation.precisionAtRecall || observation.confidence > 0.6) {
            kept.push_back(&observation);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto* a, const auto* b) { return a->confidence > b->confidence; });
    for (std::size_t i = 0; i < kept.size() && i < maximumLabels; ++i) {
        std::string label = kept[i]->identifier;
        std::replace(label.begin(), label.end(), '_', ' ');
        content.labels.push_back(std::move(label));
    }
    std::string text;
    bool first = true;
    for (const TextObservation& observation : observations.texts) {
        if (!observation.bestCandidate) {
            continue;
        }
        // A flag, not `text.empty()`, decides on the newline, so an empty first candidate still
        // keeps its own line.
        if (!first) {
            text += '\n';
        }
        text += *observation.bestCandidate;
        first = false;
    }
    // The cut follows the joining, so the limit covers the whole text, not each candidate.
    content.text = std::string(characterPrefix(text, maximumTextCharacters));
    content.faces = std::max<std::int64_t>(observations.faces, 0);
    return content;
}

}  // namespace orvell::photos

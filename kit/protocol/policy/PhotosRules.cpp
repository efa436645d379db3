/*
 * Brings numbers read from JSON into range: counts are clamped, and pixel sizes move to a listed
 * choice.
 */
#include "kit/protocol/policy/PhotosRules.hpp"

#include <algorithm>

namespace orvell {

std::int64_t PhotosRules::snapped(std::int64_t value, const std::array<std::int64_t, 3>& choices) {
    std::int64_t out = choices.front();
    // The last choice reached wins, so choices must ascend: with 512, 1024, 1568, a value of 1200
    // gives 1024 and 100 keeps 512.
    for (const std::int64_t choice : choices) {
        if (value >= choice) {
            out = choice;
        }
    }
    return out;
}

void PhotosRules::afterJsonRead() {
    maxPhotosPerCall = std::clamp<std::int64_t>(maxPhotosPerCall, 1, maximumPhotosPerCall);
    imagePixels = snapped(imagePixels, imagePixelChoices);
    thumbnailPixels = snapped(thumbnailPixels, thumbnailPixelChoices);
    changesPerDay = std::clamp<std::int64_t>(changesPerDay, 1, maximumChangesPerDay);
}

}  // namespace orvell

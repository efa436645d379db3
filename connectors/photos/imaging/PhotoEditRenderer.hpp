#pragma once

// PhotoEditRenderer: a photo edit applied to an upright picture, in a fixed order: turn, crop,
// exposure (in linear light), contrast and saturation, warmth, then the look. It never fails: a
// step that cannot run is left out, and a crop always keeps at least one pixel. Callers refuse
// pictures over `maximumPixels` before rendering.

#include <cstdint>

#include "kit/schemas/PhotoEdit.hpp"
#include "platform/image/DecodedImage.hpp"

namespace orvell::photos::PhotoEditRenderer {

inline constexpr std::int64_t maximumPixels = 100'000'000;

// The rows and columns a crop keeps of a `width` × `height` picture, top-down.
struct PixelRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const PixelRect&) const = default;
};
PixelRect cropRect(const CropRect& crop, std::int64_t width, std::int64_t height);

// 8-bit sRGB without alpha.
DecodedImage apply(const DecodedImage& to, const PhotoEdit& edit);

}  // namespace orvell::photos::PhotoEditRenderer

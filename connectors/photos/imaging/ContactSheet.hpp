#pragma once

// ContactSheet: several pictures drawn into one numbered grid, so an app can look at many photos
// (or a video's frames) in one image and name them by number. Cells fill the grid row by row
// from the top left; each picture is scaled to fit its cell's inner square (enlarged or reduced),
// centred on dark grey, with its number on a dark rounded badge in the top-left corner.

#include <cstdint>
#include <vector>

#include "platform/image/DecodedImage.hpp"

namespace orvell::photos::ContactSheet {

inline constexpr std::int64_t side = 1024;

std::int64_t columns(std::int64_t count);
std::int64_t cellPixels(std::int64_t count);

// 8-bit sRGB without alpha. Throws PhotoEncodingError (couldNotDraw).
DecodedImage render(const std::vector<DecodedImage>& images);

}  // namespace orvell::photos::ContactSheet

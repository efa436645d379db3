#pragma once

// Private to the imaging library: the pixel library's image behind DecodedImage, and its set-up.
// Never include this from a public header.

#include <vips/vips8>

#include "platform/image/DecodedImage.hpp"

namespace orvell {

struct DecodedImage::Pixels {
    vips::VImage image;  // fully in memory
};

namespace imaging_detail {

// Starts the pixel library once per process: operations flagged untrusted are blocked, nothing
// is cached between calls and its warnings are dropped (they may describe a file's content).
void startVips();

// The image as 8-bit sRGB, three bands, transparency flattened onto white. Throws vips::VError.
vips::VImage flattenedSRGB(vips::VImage image);

DecodedImage inMemory(const vips::VImage& image);

}  // namespace imaging_detail

}  // namespace orvell

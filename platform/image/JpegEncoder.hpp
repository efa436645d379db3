#pragma once

// JpegEncoder: a picture as a JPEG file of bounded size. The picture is redrawn in sRGB on opaque
// white at the longest side allowed (never enlarged), encoded at each quality in turn, and the
// first encoding that fits is the answer; when none fits the longest side shrinks (to 3/4, and to
// 64 pixels once 3/4 of it would fall below 64) and the qualities are tried again, for at most
// `sizes` sizes. The JPEG carries no metadata.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/image/DecodedImage.hpp"

namespace orvell {

struct JpegSteps {
    std::int64_t longEdge = 0;   // the longest side of the first size tried
    std::vector<int> qualities;  // JPEG qualities 1 to 100, tried in order at each size
    std::size_t maximumBytes = std::numeric_limits<std::size_t>::max();
    int sizes = 1;
};

struct EncodedJpeg {
    std::string bytes;
    std::int64_t width = 0;  // of the encoded picture
    std::int64_t height = 0;
};

class JpegEncoder {
public:
    // Throws ImagingError: couldNotDraw, couldNotEncode, or tooLarge when nothing fits.
    static EncodedJpeg encode(const DecodedImage& image, const JpegSteps& steps);

    // The picture redrawn at most `limit` pixels on its longest side (never enlarged, sizes by
    // ImageThumbnails::fitted), 8-bit sRGB, transparency on white. Throws ImagingError
    // (couldNotDraw).
    static DecodedImage redraw(const DecodedImage& image, std::int64_t limit);

    // The longest side tried after `limit`.
    static std::int64_t nextLimit(std::int64_t limit) {
        return 3 * limit < 256 ? 64 : 3 * limit / 4;
    }
};

}  // namespace orvell

#pragma once

// DecodedImage: pixels in memory, as a thumbnail or a video frame hands them over, ready to be
// redrawn and encoded (JpegEncoder). Immutable and cheap to copy; safe to share between threads.
// The pixel library stays inside this library's sources.

#include <cstdint>
#include <memory>
#include <vector>

namespace orvell {

class DecodedImage {
public:
    // `rgb` holds width × height pixels of three bytes (red, green, blue), row after row, in
    // sRGB. Throws ImagingError (unreadable) when the sizes and the bytes disagree.
    static DecodedImage fromRGB(std::int64_t width, std::int64_t height,
                                std::vector<std::uint8_t> rgb);

    std::int64_t width() const;
    std::int64_t height() const;

    // The pixels as 8-bit sRGB on opaque white, three bytes a pixel, row after row.
    std::vector<std::uint8_t> rgb() const;

    // Defined only inside this library's sources.
    struct Pixels;
    explicit DecodedImage(std::shared_ptr<const Pixels> pixels) : pixels_(std::move(pixels)) {}
    const Pixels& pixels() const { return *pixels_; }

private:
    std::shared_ptr<const Pixels> pixels_;
};

}  // namespace orvell

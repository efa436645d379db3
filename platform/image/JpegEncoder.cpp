/*
 * Shrinks and encodes a picture until its JPEG fits a byte limit. encode picks a longest side, has
 * redraw make an in-memory picture of that size, and tries the qualities on it before moving to a
 * smaller side. Each pass redraws from the caller's picture, not from the previous pass, so losses
 * don't add up.
 */
#include "platform/image/JpegEncoder.hpp"

#include <glib.h>

#include <algorithm>

#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"
#include "platform/image/detail/Vips.hpp"

namespace orvell {

namespace {

// The picture as flattened 8-bit sRGB at exactly the given size.
vips::VImage redrawn(const vips::VImage& source, const ImageThumbnails::Size& size) {
    vips::VImage image = imaging_detail::flattenedSRGB(source);
    // Both sides are forced because they were already rounded by fitted; letting the library
    // derive one could differ by a pixel. Rotation is off, as the pixels are already upright.
    if (image.width() != size.width || image.height() != size.height) {
        image = image.thumbnail_image(static_cast<int>(size.width),
                                      vips::VImage::option()
                                          ->set("height", static_cast<int>(size.height))
                                          ->set("size", VIPS_SIZE_FORCE)
                                          ->set("no_rotate", true));
    }
    // Runs the lazy pipeline now, so failures surface inside redraw's try block and the qualities
    // share finished pixels.
    return image.copy_memory();
}

ImageThumbnails::Size sizeAt(const DecodedImage& image, std::int64_t limit) {
    return ImageThumbnails::fitted(image.width(), image.height(), limit);
}

}  // namespace

DecodedImage JpegEncoder::redraw(const DecodedImage& image, std::int64_t limit) {
    try {
        return DecodedImage(std::make_shared<const DecodedImage::Pixels>(
            DecodedImage::Pixels{redrawn(image.pixels().image, sizeAt(image, limit))}));
    } catch (const vips::VError&) {
        // The library gathers messages in a process-wide buffer; clearing it keeps this one out of
        // later errors.
        vips_error_clear();
        throw ImagingError(ImagingFailure::couldNotDraw);
    }
}

EncodedJpeg JpegEncoder::encode(const DecodedImage& image, const JpegSteps& steps) {
    if (steps.longEdge < 1 || steps.qualities.empty()) {
        throw ImagingError(ImagingFailure::couldNotEncode);
    }
    // Starting from the picture's real longest side makes each later pass smaller: 800 pixels with
    // a longEdge of 2000 gives 800, 600, 450, not repeated passes at 800.
    std::int64_t limit = std::min(steps.longEdge, std::max(image.width(), image.height()));
    for (int pass = 0; pass < steps.sizes; ++pass) {
        const DecodedImage drawn = redraw(image, limit);
        for (int quality : steps.qualities) {
            void* buffer = nullptr;
            std::size_t size = 0;
            try {
                drawn.pixels().image.write_to_buffer(".jpg", &buffer, &size,
                                                     vips::VImage::option()
                                                         ->set("Q", std::clamp(quality, 1, 100))
                                                         ->set("strip", true)
                                                         ->set("optimize_coding", true));
            } catch (const vips::VError&) {
                vips_error_clear();
                throw ImagingError(ImagingFailure::couldNotEncode);
            }
            // The buffer was allocated with GLib, so it is copied and then released with g_free.
            std::string bytes(static_cast<const char*>(buffer), size);
            g_free(buffer);
            if (bytes.size() <= steps.maximumBytes) {
                return EncodedJpeg{std::move(bytes), drawn.width(), drawn.height()};
            }
        }
        limit = nextLimit(limit);
    }
    throw ImagingError(ImagingFailure::tooLarge);
}

}  // namespace orvell

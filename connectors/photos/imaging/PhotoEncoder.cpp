/*
 * Searches for a JPEG that fits a byte limit in two nested loops, pixel limits outside and
 * qualities inside. `jpeg` redraws the source at a limit, hands the result to `encodeAt` at
 * falling qualities and returns the first encoding that fits. Failures from libvips are caught
 * close to the call, its error buffer is emptied, and a PhotoEncodingError with a code goes to the
 * caller.
 */
#include "connectors/photos/imaging/PhotoEncoder.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"
#include "platform/image/JpegEncoder.hpp"
#include "platform/image/detail/Vips.hpp"

namespace orvell::photos {

namespace {

const char* describe(PhotoEncodingErrorCode code) {
    switch (code) {
        case PhotoEncodingErrorCode::couldNotDraw:
            return "The photo couldn't be redrawn.";
        case PhotoEncodingErrorCode::couldNotEncode:
            return "The photo couldn't be made into a JPEG.";
        case PhotoEncodingErrorCode::tooLarge:
            return "The photo stayed too large to send.";
    }
    return "The photo couldn't be redrawn.";
}

// A picture that carries a colour profile, turned into sRGB by it and stripped of it.
DecodedImage withoutProfile(const DecodedImage& image) {
    const vips::VImage& pixels = image.pixels().image;
    if (pixels.get_typeof(VIPS_META_ICC_NAME) == 0) {
        return image;
    }
    vips::VImage converted = pixels.icc_transform(
        "srgb",
        vips::VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_PERCEPTUAL));
    // libvips evaluates lazily, so `copy_memory` runs the conversion here, where a failure still
    // reaches the handlers in `redraw`.
    converted = imaging_detail::flattenedSRGB(converted).copy_memory();
    converted.remove(VIPS_META_ICC_NAME);
    return imaging_detail::inMemory(converted);
}

std::string encodeAt(const DecodedImage& drawn, int quality) {
    void* buffer = nullptr;
    std::size_t size = 0;
    try {
        drawn.pixels().image.write_to_buffer(".jpg", &buffer, &size,
                                             vips::VImage::option()
                                                 ->set("Q", quality)
                                                 ->set("strip", true)
                                                 ->set("optimize_coding", true));
    } catch (const vips::VError&) {
        vips_error_clear();
        throw PhotoEncodingError(PhotoEncodingErrorCode::couldNotEncode);
    }
    std::string bytes(static_cast<const char*>(buffer), size);
    // libvips allocates the buffer with GLib's allocator, so it is released with `g_free` once its
    // bytes are copied out.
    g_free(buffer);
    return bytes;
}

}  // namespace

PhotoEncodingError::PhotoEncodingError(PhotoEncodingErrorCode code)
    : std::runtime_error(describe(code)), code_(code) {}

std::vector<double> PhotoEncoder::qualities(double firstQuality) {
    std::vector<double> result{firstQuality};
    for (double quality : {0.82, 0.7, 0.55, 0.4}) {
        // The strict comparison keeps the first quality from being tried twice: 0.7 gives 0.7,
        // 0.55 and 0.4, while 0.3 stands alone.
        if (quality < firstQuality) {
            result.push_back(quality);
        }
    }
    return result;
}

DecodedImage PhotoEncoder::redraw(const DecodedImage& image, std::int64_t limit) {
    try {
        return JpegEncoder::redraw(withoutProfile(image), limit);
    } catch (const ImagingError&) {
    } catch (const vips::VError&) {
        vips_error_clear();
    }
    throw PhotoEncodingError(PhotoEncodingErrorCode::couldNotDraw);
}

EncodedPhoto PhotoEncoder::jpeg(const DecodedImage& from, std::int64_t maxPixels,
                                std::size_t maximumBytes, double firstQuality,
                                const std::function<void(const EncodingAttempt&)>& observe) {
    std::vector<int> steps;
    for (double quality : qualities(firstQuality)) {
        // Rounding comes before the cast because 0.29 * 100 is slightly under 29 and would be
        // truncated to 28. A quality that isn't finite becomes 100, and the clamp holds the rest
        // within 1 to 100.
        const double scaled = std::isfinite(quality) ? std::round(quality * 100) : 100;
        steps.push_back(static_cast<int>(std::clamp(scaled, 1.0, 100.0)));
    }
    // Starting at the picture's own longer side spares passes that would shrink nothing: 800 × 600
    // with a `maxPixels` of 2048 starts at 800, 4000 × 3000 at 2048.
    std::int64_t limit =
        std::min(std::max<std::int64_t>(std::max(from.width(), from.height()), 1), maxPixels);
    for (int pass = 0; pass < maximumPasses; ++pass) {
        // Redrawing from the source at each size keeps scaling losses from adding up.
        const DecodedImage drawn = redraw(from, limit);
        for (int quality : steps) {
            if (observe) {
                observe(EncodingAttempt{drawn.width(), drawn.height(), quality});
            }
            std::string bytes = encodeAt(drawn, quality);
            if (bytes.size() <= maximumBytes) {
                return EncodedPhoto{std::move(bytes), drawn.width(), drawn.height()};
            }
        }
        limit = JpegEncoder::nextLimit(limit);
    }
    throw PhotoEncodingError(PhotoEncodingErrorCode::tooLarge);
}

}  // namespace orvell::photos

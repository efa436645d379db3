/*
 * Starts the pixel library for the process and turns its images into plain pixels held in memory.
 * The helpers in imaging_detail do the shared work: inMemory evaluates a pipeline into a
 * DecodedImage, and flattenedSRGB brings an image to three 8-bit bands when rgb() asks for bytes.
 * Library errors are cleared and rethrown as ImagingError, so callers don't meet the library's own
 * exception.
 */
#include "platform/image/DecodedImage.hpp"

#include <mutex>

#include "platform/image/ImagingError.hpp"
#include "platform/image/detail/Vips.hpp"

namespace orvell {

namespace imaging_detail {

namespace {

void dropMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

void startVips() {
    // A failed start also uses up the flag, so it isn't tried again.
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("orvell") != 0) {
            vips_error_clear();
            return;
        }
        vips_block_untrusted_set(TRUE);
        // With the operation cache at zero, the library doesn't hold on to pixels after their
        // DecodedImage is gone.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        g_log_set_handler("VIPS",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                      G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                          dropMessage, nullptr);
    });
}

// The order matters: white is 255 once the image is in sRGB, and alpha has to be blended before
// the bands are cut. A black pixel with alpha 0 comes out white; dropping its alpha first would
// leave it black.
vips::VImage flattenedSRGB(vips::VImage image) {
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (image.has_alpha()) {
        image = image.flatten(
            vips::VImage::option()->set("background", std::vector<double>{255.0, 255.0, 255.0}));
    }
    if (image.bands() == 1 || image.bands() == 2) {
        vips::VImage grey = image.extract_band(0);
        image = vips::VImage::bandjoin({grey, grey, grey});
    } else if (image.bands() > 3) {
        image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    }
    if (image.format() != VIPS_FORMAT_UCHAR) {
        image = image.cast(VIPS_FORMAT_UCHAR);
    }
    // Sets the tag in the header without converting pixels; joining grey bands may have left
    // another one.
    return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

DecodedImage inMemory(const vips::VImage& image) {
    // copy_memory runs the lazy pipeline, so decoding errors surface here.
    return DecodedImage(
        std::make_shared<const DecodedImage::Pixels>(DecodedImage::Pixels{image.copy_memory()}));
}

}  // namespace imaging_detail

DecodedImage DecodedImage::fromRGB(std::int64_t width, std::int64_t height,
                                   std::vector<std::uint8_t> rgb) {
    imaging_detail::startVips();
    // The sides are bounded first, so that the product fits 64 bits and the casts to int below
    // fit. A 2 × 2 picture needs exactly 12 bytes.
    if (width < 1 || height < 1 || width > VIPS_MAX_COORD || height > VIPS_MAX_COORD ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3 != rgb.size()) {
        throw ImagingError(ImagingFailure::unreadable);
    }
    try {
        // Copies the bytes, since `rgb` ends with this call.
        VipsImage* copied =
            vips_image_new_from_memory_copy(rgb.data(), rgb.size(), static_cast<int>(width),
                                            static_cast<int>(height), 3, VIPS_FORMAT_UCHAR);
        if (copied == nullptr) {
            throw vips::VError();
        }
        vips::VImage image(copied);
        image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        return imaging_detail::inMemory(image);
    } catch (const vips::VError&) {
        vips_error_clear();
        throw ImagingError(ImagingFailure::unreadable);
    }
}

std::int64_t DecodedImage::width() const {
    return pixels_->image.width();
}
std::int64_t DecodedImage::height() const {
    return pixels_->image.height();
}

std::vector<std::uint8_t> DecodedImage::rgb() const {
    try {
        vips::VImage flat = imaging_detail::flattenedSRGB(pixels_->image);
        std::size_t size = 0;
        void* memory = flat.write_to_memory(&size);
        std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(memory),
                                        static_cast<std::uint8_t*>(memory) + size);
        // The library allocated this buffer with GLib, so g_free has to release it.
        g_free(memory);
        return bytes;
    } catch (const vips::VError&) {
        vips_error_clear();
        throw ImagingError(ImagingFailure::couldNotDraw);
    }
}

}  // namespace orvell

// Arbitrary bytes as an image an app asks to save: the type test and the header check answer,
// never crash; bytes they accept are of a savable type within the pixel limit, and make a 256-pixel
// thumbnail and a JPEG within the byte limit, or fail cleanly.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/imaging/PhotoEncoder.hpp"
#include "connectors/photos/imaging/SavableImage.hpp"
#include "fuzz/FuzzChecks.hpp"
#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace photos = orvell::photos;
    const auto bytes = orvell::fuzzing::inputText(data, size);
    const std::optional<photos::SavableImage> image = photos::SavableImages::check(bytes);
    if (!image) {
        return 0;
    }
    if (photos::SavableImages::sniffedFormat(bytes) != image->format || image->width < 1 ||
        image->height < 1 || image->width * image->height > photos::SavableImages::maximumPixels ||
        !photos::PhotosConnector::savableImageTypes().contains(image->typeIdentifier)) {
        std::abort();
    }
    constexpr std::int64_t side = 256;
    orvell::ThumbnailOptions options;
    options.maximumPixels = side;
    options.allowedFormats = {image->format};
    std::optional<orvell::DecodedImage> thumbnail;
    try {
        thumbnail = orvell::ImageThumbnails::fromBytes(bytes, options);
    } catch (const orvell::ImagingError&) {
        return 0;
    }
    if (thumbnail->width() > side || thumbnail->height() > side) {
        std::abort();
    }
    try {
        const photos::EncodedPhoto jpeg =
            photos::PhotoEncoder::jpeg(*thumbnail, side, photos::PhotoEncoder::maximumBytes,
                                       photos::PhotoEncoder::thumbnailQuality);
        if (jpeg.jpeg.size() > photos::PhotoEncoder::maximumBytes || jpeg.width > side ||
            jpeg.height > side) {
            std::abort();
        }
    } catch (const photos::PhotoEncodingError&) {
    }
    return 0;
}

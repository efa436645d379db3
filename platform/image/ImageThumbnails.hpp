#pragma once

// ImageThumbnails: the first picture of an untrusted image file, decoded straight at its final
// size: the file's orientation applied, at most `maximumPixels` on its longest side and never
// enlarged, colours turned into sRGB. Only the loaders the caller allows run, chosen by the bytes
// themselves (never by a name); a picture whose header claims more than `maximumSourcePixels`
// is refused before any pixel is decoded. A decoding that has not finished by the caller's
// deadline is stopped and fails with ImagingError (timedOut); every other failure is ImagingError
// (unreadable).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/image/DecodedImage.hpp"

namespace orvell {

enum class ImageFormat { jpeg, png, heif, webp, gif, tiff };

struct ThumbnailOptions {
    std::int64_t maximumPixels = 0;  // longest side of the thumbnail
    std::vector<ImageFormat> allowedFormats;
    std::int64_t maximumSourcePixels = 100'000'000;
    // Files larger than this are not read (descriptors only).
    std::int64_t maximumFileBytes = 512 * 1024 * 1024;
    // When decoding must have finished; none: no limit.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

class ImageThumbnails {
public:
    static DecodedImage fromBytes(std::string_view bytes, const ThumbnailOptions& options);
    // Reads the whole regular file behind the descriptor from its start (it stays open and its
    // offset is left alone), then decodes it as fromBytes does.
    static DecodedImage fromDescriptor(int descriptor, const ThumbnailOptions& options);

    // The format the bytes are in, judged by their content; none for anything else, including
    // formats this library never reads.
    static std::optional<ImageFormat> formatOf(std::string_view bytes);

    // The size a picture of `width` × `height` is shown at when its longest side may be at most
    // `maximumPixels`: scaled down (never up), rounded to the nearest pixel (halves away from
    // zero), at least 1 × 1.
    struct Size {
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool operator==(const Size&) const = default;
    };
    static Size fitted(std::int64_t width, std::int64_t height, std::int64_t maximumPixels);
};

}  // namespace orvell

#pragma once

// SavableImage: whether bytes that an app asks to save are an image the library may take. The
// format is judged by the bytes' own signature (JPEG, PNG, WebP, or HEIC by its file type brands;
// AVIF, GIF, PDF and everything else are refused); then only that format's own decoder reads the
// header, never a decoder picked by guessing, and a picture of more than `maximumPixels` is
// refused. No pixel is decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/image/ImageThumbnails.hpp"

namespace orvell::photos {

struct SavableImage {
    ImageFormat format = ImageFormat::jpeg;
    std::string
        typeIdentifier;      // "public.jpeg", "public.png", "public.heic", "org.webmproject.webp"
    std::int64_t width = 0;  // as stored, before any orientation
    std::int64_t height = 0;

    bool operator==(const SavableImage&) const = default;
};

namespace SavableImages {

inline constexpr std::int64_t maximumPixels = 100'000'000;

// The format the signature at the start of the bytes names, among the four that may be saved.
std::optional<ImageFormat> sniffedFormat(std::string_view bytes);

// The type test and the header check together: none unless both pass.
std::optional<SavableImage> check(std::string_view bytes);

}  // namespace SavableImages

}  // namespace orvell::photos

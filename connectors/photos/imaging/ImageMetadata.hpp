#pragma once

// ImageMetadata: what an image file's header says, read without decoding pixels: its upright
// size and the EXIF, XMP and IPTC blocks it carries, and whether it carries anything about where
// or with what it was taken. Only JPEG, PNG, WebP and
// HEIF files are read; anything else counts as unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvell::photos {

struct ImageHeader {
    std::int64_t width = 0;  // upright: the file's orientation applied
    std::int64_t height = 0;
    std::optional<std::string> exif;  // as stored, starting with "Exif\0\0"
    std::optional<std::string> xmp;
    std::optional<std::string> iptc;
};

namespace ImageMetadata {

// None when the bytes are no readable image of an allowed format.
std::optional<ImageHeader> header(std::string_view bytes);

// Whether the image carries no metadata beyond EXIF colour space and pixel dimensions: no IFD0,
// thumbnail, GPS or interoperability entry, no maker note, no IPTC, and XMP (if any) with no
// other property. False for bytes that are no readable image.
bool hasNoMetadata(std::string_view bytes);

}  // namespace ImageMetadata

}  // namespace orvell::photos

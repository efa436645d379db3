#pragma once

// What a picture file says about itself in its EXIF block (JPEG files): camera details, when it
// was taken and where. Read when a file comes into the stand-in library and kept in its catalog.
// Safe on any bytes: what cannot be read is simply absent.

#include <optional>
#include <string>
#include <string_view>

#include "connectors/photos/PhotoLibrary.hpp"

namespace orvell::photos::standin {

struct PictureMetadata {
    CameraDetails camera;                // every field absent when the file names none
    std::optional<PhotoTime> takenAt;    // DateTimeOriginal, read as UTC
    std::optional<PhotoLocation> place;  // GPS latitude and longitude with their references

    bool operator==(const PictureMetadata&) const = default;
};

PictureMetadata readPictureMetadata(std::string_view fileBytes);

// What the stand-in's generator and tests write into JPEG files they make.
struct ExifToWrite {
    int orientation = 1;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lens;
    std::optional<double> focalLengthMillimetres;
    std::optional<double> aperture;
    std::optional<double> exposureSeconds;
    std::optional<std::int64_t> iso;
    std::optional<std::string> dateTimeOriginal;  // "YYYY:MM:DD HH:MM:SS"
    std::optional<PhotoLocation> place;
};

// The JPEG with an EXIF segment holding `exif` put right after its start marker. Any other
// bytes come back unchanged.
std::string withExif(std::string_view jpeg, const ExifToWrite& exif);

}  // namespace orvell::photos::standin

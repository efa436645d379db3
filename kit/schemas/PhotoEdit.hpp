#pragma once

// A photo edit as edit_photo asks for it. The same JSON is stored with an applied edit in the
// photo library as its adjustment data, so the keys "rotateDegrees", "crop", "exposure",
// "contrast", "saturation", "warmth" and "filter" (and the crop's "x", "y", "width", "height")
// are a storage format as well as a call format: never rename them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

// A photo-effect look, applied by the image filter of the same name.
enum class PhotoFilter { mono, noir, tonal, chrome, fade, instant, process, transfer };

template <>
struct JsonEnum<PhotoFilter> {
    static constexpr std::array<EnumCase<PhotoFilter>, 8> cases{{
        {PhotoFilter::mono, "MONO"},
        {PhotoFilter::noir, "NOIR"},
        {PhotoFilter::tonal, "TONAL"},
        {PhotoFilter::chrome, "CHROME"},
        {PhotoFilter::fade, "FADE"},
        {PhotoFilter::instant, "INSTANT"},
        {PhotoFilter::process, "PROCESS"},
        {PhotoFilter::transfer, "TRANSFER"},
    }};
};

// The part of the photo an edit keeps, in fractions of the photo after the edit's rotation,
// measured from its top-left corner.
struct CropRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const CropRect&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("x", &CropRect::x),
            field("y", &CropRect::y),
            field("width", &CropRect::width),
            field("height", &CropRect::height),
        };
    }
};

struct PhotoEdit {
    std::optional<std::int64_t> rotateDegrees;  // clockwise: 90, 180 or 270
    std::optional<CropRect> crop;
    std::optional<double> exposure;    // stops, -2 to 2
    std::optional<double> contrast;    // factor, 0.5 to 1.5
    std::optional<double> saturation;  // factor, 0 to 2
    std::optional<double> warmth;      // -1 to 1
    std::optional<PhotoFilter> filter;

    // What is wrong with the edit, as the one sentence the app gets back, or none when the edit
    // can be applied. Tests run in field order and the first failing one answers; a NaN fails
    // every range; an edit that changes nothing answers "Say what to change.".
    std::optional<std::string> problem() const;

    bool operator==(const PhotoEdit&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("rotateDegrees", &PhotoEdit::rotateDegrees),
            field("crop", &PhotoEdit::crop),
            field("exposure", &PhotoEdit::exposure),
            field("contrast", &PhotoEdit::contrast),
            field("saturation", &PhotoEdit::saturation),
            field("warmth", &PhotoEdit::warmth),
            field("filter", &PhotoEdit::filter),
        };
    }
};

}  // namespace orvell

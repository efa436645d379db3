/*
 * Applies an edit to a picture through libvips: turn and crop first, then colour steps on
 * floating-point values from 0 to 1, then back to 8 bits. The colour steps are 3 by 3 matrices and
 * tone curves, with exposure and warmth computed in linear light and the rest on encoded values.
 * libvips puts off much of the pixel work until the result is written to memory, so apply makes
 * that call inside its try blocks. If the full edit fails it retries with the geometry alone, and
 * failing that returns the input.
 */
#include "connectors/photos/imaging/PhotoEditRenderer.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/image/detail/Vips.hpp"

namespace orvell::photos {

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

// The product applies `b` first and then `a`, so chains built from it read right to left. The
// result must start at zero because the loop adds to it.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix result{};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            for (int k = 0; k < 3; ++k) {
                result[row][column] += a[row][k] * b[k][column];
            }
        }
    }
    return result;
}

std::array<double, 3> multiply(const Matrix& a, const std::array<double, 3>& v) {
    std::array<double, 3> result{};
    for (int row = 0; row < 3; ++row) {
        result[row] = a[row][0] * v[0] + a[row][1] * v[1] + a[row][2] * v[2];
    }
    return result;
}

Matrix diagonal(double a, double b, double c) {
    return Matrix{{{a, 0, 0}, {0, b, 0}, {0, 0, c}}};
}

// Linear sRGB to CIE XYZ (D65) and back.
constexpr Matrix kRGBToXYZ{{{0.4124564, 0.3575761, 0.1804375},
                            {0.2126729, 0.7151522, 0.0721750},
                            {0.0193339, 0.1191920, 0.9503041}}};
constexpr Matrix kXYZToRGB{{{3.2404542, -1.5371385, -0.4985314},
                            {-0.9692660, 1.8760108, 0.0415560},
                            {0.0556434, -0.2040259, 1.0572252}}};
// XYZ to cone responses (Bradford) and back.
constexpr Matrix kXYZToCone{
    {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
constexpr Matrix kConeToXYZ{{{0.9869929, -0.1470543, 0.1599627},
                             {0.4323053, 0.5183603, 0.0492912},
                             {-0.0085287, 0.0400428, 0.9684867}}};

constexpr std::array<double, 3> kLuma{0.2126, 0.7152, 0.0722};

// The white of daylight at a colour temperature, as XYZ with Y = 1.
std::array<double, 3> daylightWhite(double kelvin) {
    // The two daylight polynomials hold from 4000 to 25000 K, so values outside take the nearest
    // end. For 6500 K they give x of about 0.3128 and y of about 0.3292.
    const double t = std::clamp(kelvin, 4000.0, 25000.0);
    const double x = t <= 7000
                         ? -4.6070e9 / (t * t * t) + 2.9678e6 / (t * t) + 0.09911e3 / t + 0.244063
                         : -2.0064e9 / (t * t * t) + 1.9018e6 / (t * t) + 0.24748e3 / t + 0.237040;
    const double y = -3.0 * x * x + 2.870 * x - 0.275;
    return {x / y, 1.0, (1 - x - y) / y};
}

// On linear RGB: what looks white under the 6500 K light is moved to the white of `kelvin`.
Matrix adaptation(double kelvin) {
    // Scales each cone response by the ratio of the two whites, then converts back to RGB. For
    // 6500 K the ratios are 1 and the matrix is the identity but for rounding in the constants.
    const auto from = multiply(kXYZToCone, daylightWhite(6500));
    const auto to = multiply(kXYZToCone, daylightWhite(kelvin));
    const Matrix scale = diagonal(to[0] / from[0], to[1] / from[1], to[2] / from[2]);
    return multiply(kXYZToRGB,
                    multiply(kConeToXYZ, multiply(scale, multiply(kXYZToCone, kRGBToXYZ))));
}

// Mixes each colour with its Rec. 709 luma: 0 is grey, 1 unchanged.
Matrix saturationMatrix(double saturation) {
    // The luma weights add up to 1, and so does each row, which leaves a grey pixel as it is at
    // any saturation.
    Matrix result{};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            result[row][column] =
                (1 - saturation) * kLuma[column] + (row == column ? saturation : 0.0);
        }
    }
    return result;
}

// A look: a colour matrix (channel gains after a saturation mix), then one tone curve on every
// channel: v^gamma, contrast about the middle, then lifted blacks and lowered whites.
struct Look {
    PhotoFilter filter;
    double saturation;
    std::array<double, 3> gains;
    double gamma;
    double contrast;
    // What black becomes, as `white` is what full white becomes: fade maps 0 to 0.08 and 1 to
    // 0.95.
    double lift;
    double white;
};

// Each filter stands here once; one without a row would leave the colours as they are. With
// saturation 0 and equal gains, the first three come out grey.
constexpr Look kLooks[] = {
    {PhotoFilter::mono, 0.0, {1, 1, 1}, 1.0, 1.0, 0.0, 1.0},
    {PhotoFilter::noir, 0.0, {1, 1, 1}, 1.2, 1.35, 0.0, 1.0},
    {PhotoFilter::tonal, 0.0, {1, 1, 1}, 0.95, 0.85, 0.02, 0.98},
    {PhotoFilter::chrome, 1.3, {1, 1, 1}, 1.0, 1.12, 0.0, 1.0},
    {PhotoFilter::fade, 0.7, {1.02, 1.0, 0.98}, 0.9, 0.8, 0.08, 0.95},
    {PhotoFilter::instant, 0.85, {1.06, 1.0, 0.88}, 0.95, 0.9, 0.05, 0.97},
    {PhotoFilter::process, 0.9, {0.94, 1.0, 1.08}, 1.0, 1.1, 0.03, 1.0},
    {PhotoFilter::transfer, 1.05, {1.08, 1.0, 0.86}, 1.05, 1.05, 0.02, 1.0},
};

vips::VImage matrixImage(const Matrix& m) {
    double values[9];
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            values[row * 3 + column] = m[row][column];
        }
    }
    return vips::VImage::new_matrix(3, 3, values, 9);
}

vips::VImage clamped(const vips::VImage& v) {
    vips::VImage low = (v < 0.0).ifthenelse(0.0, v);
    return (low > 1.0).ifthenelse(1.0, low);
}

vips::VImage toLinear(const vips::VImage& v) {
    return (v <= 0.04045).ifthenelse(v / 12.92, ((v + 0.055) / 1.055).pow(2.4));
}

// Clamping first makes light pushed past full white end at 1 and keeps negative values out of the
// power.
vips::VImage toEncoded(const vips::VImage& linear) {
    const vips::VImage v = clamped(linear);
    return (v <= 0.0031308).ifthenelse(v * 12.92, v.pow(1 / 2.4) * 1.055 - 0.055);
}

// NaN and infinity count as not set. colour and changesColour both ask here, so they agree on
// which steps run.
bool finite(const std::optional<double>& value) {
    return value && std::isfinite(*value);
}

vips::VImage turned(vips::VImage image, const PhotoEdit& edit) {
    if (!edit.rotateDegrees) {
        return image;
    }
    // Clockwise turns; any other number of degrees leaves the picture as it is.
    switch (*edit.rotateDegrees) {
        case 90:
            return image.rot(VIPS_ANGLE_D90);
        case 180:
            return image.rot(VIPS_ANGLE_D180);
        case 270:
            return image.rot(VIPS_ANGLE_D270);
        default:
            return image;
    }
}

vips::VImage geometry(const vips::VImage& source, const PhotoEdit& edit) {
    // The turn comes before the crop, so the crop's fractions refer to the turned picture.
    vips::VImage image = turned(imaging_detail::flattenedSRGB(source), edit);
    if (edit.crop) {
        const auto rect = PhotoEditRenderer::cropRect(*edit.crop, image.width(), image.height());
        // cropRect stays within the picture, so equal sizes mean the whole of it and there is
        // nothing to cut.
        if (rect.width != image.width() || rect.height != image.height()) {
            image = image.extract_area(static_cast<int>(rect.left), static_cast<int>(rect.top),
                                       static_cast<int>(rect.width), static_cast<int>(rect.height));
        }
    }
    return image;
}

// Steps after the geometry, on sRGB values from 0 to 1.
vips::VImage colour(vips::VImage v, const PhotoEdit& edit) {
    if (finite(edit.exposure)) {
        // Each unit doubles the linear light: 0.5 is about 0.214 linear, 0.428 after +1, and 0.686
        // encoded again. The clamp keeps the factor finite, as infinity times a black pixel would
        // be NaN.
        v = toEncoded(toLinear(v) * std::exp2(std::clamp(*edit.exposure, -64.0, 64.0)));
    }
    const bool hasContrast = finite(edit.contrast);
    const bool hasSaturation = finite(edit.saturation);
    if (hasContrast || hasSaturation) {
        const double saturation = hasSaturation ? *edit.saturation : 1.0;
        const double contrast = hasContrast ? *edit.contrast : 1.0;
        v = clamped(v.recomb(matrixImage(saturationMatrix(saturation))));
        // The offset keeps 0.5 fixed: contrast 1.5 takes 0.8 to 0.95.
        v = clamped(v.linear(contrast, 0.5 - 0.5 * contrast));
    }
    if (finite(edit.warmth)) {
        // Warmth 1 gives 5000 K and -1 gives 8000 K; daylightWhite then holds the result within
        // its own range.
        const double kelvin = 6500 - 1500 * std::clamp(*edit.warmth, -100.0, 100.0);
        v = toEncoded(clamped(toLinear(v)).recomb(matrixImage(adaptation(kelvin))));
    }
    if (edit.filter) {
        for (const Look& look : kLooks) {
            if (look.filter != *edit.filter) {
                continue;
            }
            const Matrix m = multiply(diagonal(look.gains[0], look.gains[1], look.gains[2]),
                                      saturationMatrix(look.saturation));
            v = clamped(v.recomb(matrixImage(m)));
            v = clamped(v.pow(look.gamma).linear(look.contrast, 0.5 - 0.5 * look.contrast));
            v = v.linear(look.white - look.lift, look.lift);
        }
    }
    return v;
}

bool changesColour(const PhotoEdit& edit) {
    // Has to name each field that colour acts on; a step missing here would not run when it is the
    // edit's only colour change.
    return finite(edit.exposure) || finite(edit.contrast) || finite(edit.saturation) ||
           finite(edit.warmth) || edit.filter.has_value();
}

}  // namespace

// Works bottom-up, rounds outward and turns the result back to count from the top. For a 101 by
// 101 picture and a crop at x 0.25, y 0 with both sizes 0.5, x runs from 25.25 to 75.75 and y from
// 50.5 to 101, which gives left 25, top 0 and 51 by 51 pixels.
PhotoEditRenderer::PixelRect PhotoEditRenderer::cropRect(const CropRect& crop, std::int64_t width,
                                                         std::int64_t height) {
    const auto w = static_cast<double>(width);
    const auto h = static_cast<double>(height);
    // Bottom-up, as the crop's fractions count from the top.
    const double left = crop.x * w;
    const double bottom = (1 - crop.y - crop.height) * h;
    const double right = left + crop.width * w;
    const double top = bottom + crop.height * h;
    PixelRect whole{0, 0, width, height};
    // NaN or infinite edges have no meaningful integer value for the casts below, so such a crop
    // keeps the whole picture.
    if (!std::isfinite(left) || !std::isfinite(bottom) || !std::isfinite(right) ||
        !std::isfinite(top)) {
        return whole;
    }
    // The smallest whole-pixel rectangle around it, within the picture.
    const double x0 = std::clamp(std::floor(std::min(left, right)), 0.0, w);
    const double x1 = std::clamp(std::ceil(std::max(left, right)), 0.0, w);
    const double y0 = std::clamp(std::floor(std::min(bottom, top)), 0.0, h);
    const double y1 = std::clamp(std::ceil(std::max(bottom, top)), 0.0, h);
    PixelRect rect;
    rect.left = static_cast<std::int64_t>(x0);
    rect.width = static_cast<std::int64_t>(x1 - x0);
    rect.top = static_cast<std::int64_t>(h - y1);
    rect.height = static_cast<std::int64_t>(y1 - y0);
    // At least one pixel stays.
    if (rect.width < 1) {
        // A crop wholly past the right edge clamps to left = width, so it steps back onto the last
        // column.
        rect.left = std::min(rect.left, width - 1);
        rect.width = 1;
    }
    if (rect.height < 1) {
        rect.top = std::min(rect.top, height - 1);
        rect.height = 1;
    }
    return rect;
}

DecodedImage PhotoEditRenderer::apply(const DecodedImage& to, const PhotoEdit& edit) {
    imaging_detail::startVips();
    try {
        vips::VImage image = geometry(to.pixels().image, edit);
        if (changesColour(edit)) {
            vips::VImage values = colour(image.cast(VIPS_FORMAT_FLOAT).linear(1 / 255.0, 0), edit);
            // The cast drops the fraction, so adding 0.5 rounds: 0.5 becomes 128, and 1.0 becomes
            // 255.5 and then 255.
            image = clamped(values).linear(255.0, 0.5).cast(VIPS_FORMAT_UCHAR);
            image =
                image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        }
        return imaging_detail::inMemory(image);
    } catch (const vips::VError&) {
        vips_error_clear();
    }
    // Only the turn and the crop, then the picture as it was.
    try {
        return imaging_detail::inMemory(geometry(to.pixels().image, edit));
    } catch (const vips::VError&) {
        vips_error_clear();
    }
    return to;
}

}  // namespace orvell::photos

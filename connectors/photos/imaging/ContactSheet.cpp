/*
 * Lays pictures out as numbered cells of one grid and returns a single RGB picture. The picture
 * count alone decides the columns, the columns decide the cell size, and render and drawBadge
 * derive the inset and the badge's size from the cell. Each picture is flattened, resized and
 * copied into a Canvas, and its number is blended in afterwards, so that the badge ends up on top.
 * libvips does the scaling and the text, while the Canvas clips and mixes plain bytes itself.
 */
#include "connectors/photos/imaging/ContactSheet.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "connectors/photos/imaging/PhotoEncoder.hpp"
#include "platform/image/ImagingError.hpp"
#include "platform/image/detail/Vips.hpp"

namespace orvell::photos {

namespace {

// Grey 0.12 in 8-bit sRGB.
constexpr std::uint8_t kBackground = 31;
constexpr double kBadgeOpacity = 0.72;

// The sheet's pixels while it is drawn: 8-bit RGB, row after row.
struct Canvas {
    int width = 0;
    int height = 0;
    // Needs width * height * 3 bytes; render sets both sizes first and then fills this with the
    // background.
    std::vector<std::uint8_t> rgb;

    // Does no range check, so place and blend clip their coordinates before calling it.
    std::uint8_t* at(int x, int y) {
        return rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                             static_cast<std::size_t>(x)) *
                                3;
    }

    // Copies a three-band 8-bit picture in with its top-left corner at (left, top), clipped.
    void place(const vips::VImage& picture, int left, int top) {
        std::size_t size = 0;
        // libvips allocates this buffer and the caller frees it with g_free. The index below
        // counts on three bytes a pixel and no row padding.
        void* memory = picture.write_to_memory(&size);
        const auto* source = static_cast<const std::uint8_t*>(memory);
        for (int y = 0; y < picture.height(); ++y) {
            const int row = top + y;
            if (row < 0 || row >= height) {
                continue;
            }
            for (int x = 0; x < picture.width(); ++x) {
                const int column = left + x;
                if (column < 0 || column >= width) {
                    continue;
                }
                const std::uint8_t* pixel =
                    source + (static_cast<std::size_t>(y) * picture.width() + x) * 3;
                std::copy(pixel, pixel + 3, at(column, row));
            }
        }
        g_free(memory);
    }

    // Mixes `colour` in where `coverage` (0 to 1) says, for every pixel whose centre lies in the
    // box [left, right) × [top, bottom).
    template <typename Coverage>
    void blend(double left, double top, double right, double bottom, std::uint8_t colour,
               Coverage coverage) {
        // Rounds outward to take in partly touched pixels and leaves the exact shape to
        // `coverage`. Badge black at 0.72 over background 31 gives 31 * 0.28 = 8.68, stored as 9.
        const int x0 = std::max(0, static_cast<int>(std::floor(left)));
        const int y0 = std::max(0, static_cast<int>(std::floor(top)));
        const int x1 = std::min(width, static_cast<int>(std::ceil(right)));
        const int y1 = std::min(height, static_cast<int>(std::ceil(bottom)));
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const double alpha = std::clamp(coverage(x, y), 0.0, 1.0);
                if (alpha <= 0) {
                    continue;
                }
                std::uint8_t* pixel = at(x, y);
                for (int band = 0; band < 3; ++band) {
                    pixel[band] = static_cast<std::uint8_t>(
                        std::lround(pixel[band] * (1 - alpha) + colour * alpha));
                }
            }
        }
    }
};

// Whether the point lies in the rounded rectangle.
bool insideRounded(double px, double py, double left, double top, double width, double height,
                   double radius) {
    if (px < left || px >= left + width || py < top || py >= top + height) {
        return false;
    }
    // Capped at half the shorter side, which also keeps the clamp limits below in order. The clamp
    // finds the nearest point of the box spanned by the corner circles' centres: in a 20 by 20 box
    // with radius 5, the point (0.5, 0.5) is 4.5 away on both axes, and 40.5 > 25 puts it outside.
    radius = std::min({radius, width / 2, height / 2});
    const double cx = std::clamp(px, left + radius, left + width - radius);
    const double cy = std::clamp(py, top + radius, top + height - radius);
    const double dx = px - cx;
    const double dy = py - cy;
    return dx * dx + dy * dy <= radius * radius;
}

void drawBadge(Canvas& canvas, std::int64_t number, double innerLeft, double innerTop,
               std::int64_t cell) {
    // Both branches meet at 126 / 9 = 14. A 256 pixel cell gets size 28, a 341 pixel cell 37.
    const std::int64_t fontSize = cell < 126 ? 14 : cell / 9;
    const std::string font = "Liberation Sans Bold " + std::to_string(fontSize);
    // The text's ink, as a coverage mask cropped to the ink box.
    vips::VImage ink =
        vips::VImage::text(std::to_string(number).c_str(),
                           vips::VImage::option()->set("font", font.c_str())->set("dpi", 72));
    ink = ink.cast(VIPS_FORMAT_UCHAR).copy_memory();
    // The padding around the ink doubles as the corner radius, and half of it separates the badge
    // from the inner square's corner.
    const double p = 0.35 * static_cast<double>(fontSize);
    const double left = innerLeft + p / 2;
    const double top = innerTop + p / 2;
    const double width = ink.width() + 2 * p;
    const double height = ink.height() + 2 * p;
    canvas.blend(left, top, left + width, top + height, 0, [&](int x, int y) {
        return insideRounded(x + 0.5, y + 0.5, left, top, width, height, p) ? kBadgeOpacity : 0.0;
    });
    std::size_t size = 0;
    void* memory = ink.write_to_memory(&size);
    const auto* mask = static_cast<const std::uint8_t*>(memory);
    // Rounded to whole pixels so that x - inkLeft and y - inkTop index the mask directly and
    // blend's box is exactly the mask's size.
    const int inkLeft = static_cast<int>(std::lround(left + p));
    const int inkTop = static_cast<int>(std::lround(top + p));
    canvas.blend(inkLeft, inkTop, inkLeft + ink.width(), inkTop + ink.height(), 255,
                 [&](int x, int y) {
                     const int mx = x - inkLeft;
                     const int my = y - inkTop;
                     return mask[static_cast<std::size_t>(my) * ink.width() + mx] / 255.0;
                 });
    g_free(memory);
}

}  // namespace

// One picture fills the sheet, 2 to 4 take two columns, 5 to 9 three, and 10 or more four; past 16
// the grid grows only downwards.
std::int64_t ContactSheet::columns(std::int64_t count) {
    if (count < 2) {
        return 1;
    }
    if (count < 5) {
        return 2;
    }
    return count < 10 ? 3 : 4;
}

// Integer division: three columns give 341, so that sheet is 1023 pixels wide.
std::int64_t ContactSheet::cellPixels(std::int64_t count) {
    return side / columns(count);
}

DecodedImage ContactSheet::render(const std::vector<DecodedImage>& images) {
    imaging_detail::startVips();
    const auto count = static_cast<std::int64_t>(images.size());
    const std::int64_t columnCount = columns(count);
    // Rounds up, so 5 pictures in 3 columns need 2 rows. The lower limit of 1 makes an empty list
    // yield one blank cell instead of a picture of no height.
    const std::int64_t rows = std::max<std::int64_t>((count + columnCount - 1) / columnCount, 1);
    const std::int64_t cell = cellPixels(count);
    const std::int64_t inset = cell / 64;
    const std::int64_t inner = cell - 2 * inset;
    try {
        Canvas canvas;
        canvas.width = static_cast<int>(columnCount * cell);
        canvas.height = static_cast<int>(rows * cell);
        canvas.rgb.assign(static_cast<std::size_t>(canvas.width) * canvas.height * 3, kBackground);
        for (std::int64_t i = 0; i < count; ++i) {
            const DecodedImage& image = images[static_cast<std::size_t>(i)];
            const std::int64_t innerLeft = (i % columnCount) * cell + inset;
            const std::int64_t innerTop = (i / columnCount) * cell + inset;
            const double w = static_cast<double>(std::max<std::int64_t>(image.width(), 1));
            const double h = static_cast<double>(std::max<std::int64_t>(image.height(), 1));
            // The smaller ratio fits both sides: a 4000 by 3000 picture in an inner square of 331
            // is drawn 331 by 248. The clamps below keep a very thin picture at least one pixel
            // wide and high.
            const double scale = std::min(inner / w, inner / h);
            const auto drawnWidth = std::clamp<std::int64_t>(std::llround(w * scale), 1, inner);
            const auto drawnHeight = std::clamp<std::int64_t>(std::llround(h * scale), 1, inner);
            vips::VImage picture = imaging_detail::flattenedSRGB(image.pixels().image);
            picture =
                picture.resize(static_cast<double>(drawnWidth) / picture.width(),
                               vips::VImage::option()->set(
                                   "vscale", static_cast<double>(drawnHeight) / picture.height()));
            // Resizing may land a pixel off the asked size; the cell takes exactly that size.
            picture =
                picture.embed(0, 0, static_cast<int>(drawnWidth), static_cast<int>(drawnHeight),
                              vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
            canvas.place(picture, static_cast<int>(innerLeft + (inner - drawnWidth) / 2),
                         static_cast<int>(innerTop + (inner - drawnHeight) / 2));
            drawBadge(canvas, i + 1, static_cast<double>(innerLeft), static_cast<double>(innerTop),
                      cell);
        }
        return DecodedImage::fromRGB(canvas.width, canvas.height, std::move(canvas.rgb));
    } catch (const vips::VError&) {
        // Empties libvips's shared error buffer so that this text does not turn up in a later
        // error; both kinds of failure then reach the throw below.
        vips_error_clear();
    } catch (const ImagingError&) {
    }
    throw PhotoEncodingError(PhotoEncodingErrorCode::couldNotDraw);
}

}  // namespace orvell::photos

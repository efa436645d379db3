#include "kit/schemas/PhotoEdit.hpp"

#include <cmath>

namespace orvell {
namespace {

// Every test is written as "the value is acceptable", so a NaN, for which every comparison is
// false, fails it.

bool acceptableCrop(const CropRect& c) {
    // A sliver of 1% or less is refused; the sums may overshoot 1 by a hair of rounding.
    constexpr double smallest = 0.01;
    constexpr double farEdge = 1.0001;
    return c.x >= 0 && c.y >= 0 && c.width > smallest && c.height > smallest &&
           c.x + c.width <= farEdge && c.y + c.height <= farEdge;
}

bool within(double value, double lowest, double highest) {
    return value >= lowest && value <= highest;
}

}  // namespace

std::optional<std::string> PhotoEdit::problem() const {
    if (rotateDegrees && *rotateDegrees != 90 && *rotateDegrees != 180 && *rotateDegrees != 270) {
        return "rotateDegrees must be 90, 180 or 270.";
    }
    if (crop && !acceptableCrop(*crop)) {
        return "crop must be fractions of the photo: x and y from 0, width and height above 0, "
               "staying inside it.";
    }
    if (exposure && !(std::fabs(*exposure) <= 2)) {
        return "exposure must be from -2 to 2.";
    }
    if (contrast && !within(*contrast, 0.5, 1.5)) {
        return "contrast must be from 0.5 to 1.5.";
    }
    if (saturation && !within(*saturation, 0, 2)) {
        return "saturation must be from 0 to 2.";
    }
    if (warmth && !(std::fabs(*warmth) <= 1)) {
        return "warmth must be from -1 to 1.";
    }
    if (!rotateDegrees && !crop && !exposure && !contrast && !saturation && !warmth && !filter) {
        return "Say what to change.";
    }
    return std::nullopt;
}

}  // namespace orvell

#include "kit/schemas/PhotoLocation.hpp"

#include <algorithm>
#include <cmath>

namespace orvell {
namespace {

// std::round rounds halves away from zero (0.5 to 1, -0.5 to -1), never to the even neighbour.
double fourDecimals(double degrees) {
    return std::round(degrees * 10000) / 10000;
}

}  // namespace

PhotoLocation PhotoLocation::rounded() const {
    return PhotoLocation{fourDecimals(latitude), fourDecimals(longitude)};
}

double PhotoLocation::kilometres(const PhotoLocation& to) const {
    constexpr double radiansPerDegree = 0.017453292519943295;
    constexpr double earthDiameterKilometres = 12742;
    const double deltaLatitude = (latitude - to.latitude) * radiansPerDegree;
    const double deltaLongitude = (longitude - to.longitude) * radiansPerDegree;
    const double s1 = std::sin(deltaLatitude * 0.5);
    const double s2 = std::sin(deltaLongitude * 0.5);
    double h =
        std::cos(latitude * radiansPerDegree) * std::cos(to.latitude * radiansPerDegree) * s2 * s2 +
        s1 * s1;
    // For nearly antipodal points rounding can push h a hair above 1, and the square root of
    // 1 - h would then turn the whole distance into NaN. A NaN h stays NaN.
    h = std::min(h, 1.0);
    return earthDiameterKilometres * std::atan2(std::sqrt(h), std::sqrt(1 - h));
}

}  // namespace orvell

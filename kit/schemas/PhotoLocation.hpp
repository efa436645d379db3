#pragma once

// A point on the Earth in degrees, as photo results report it and as a search near a place
// measures from it. No range is enforced here: the Photos connector tests latitude and longitude
// where a caller gives a location.

#include <tuple>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct PhotoLocation {
    double latitude = 0;   // degrees north (negative: south)
    double longitude = 0;  // degrees east (negative: west)

    // Both coordinates to four decimal places (about 11 m), halves away from zero: the form in
    // which every photo location is reported.
    PhotoLocation rounded() const;

    // The great-circle (haversine) distance to `to` in kilometres, on a sphere of diameter
    // 12742 km.
    double kilometres(const PhotoLocation& to) const;

    bool operator==(const PhotoLocation&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("latitude", &PhotoLocation::latitude),
            field("longitude", &PhotoLocation::longitude),
        };
    }
};

}  // namespace orvell

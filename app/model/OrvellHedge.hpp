#pragma once

// The application's accent colour, "OrvellHedge": a deep green, a little lighter in dark
// appearance. The views pick the value for the appearance they draw in.

#include <cstdint>
#include <string_view>

namespace orvell::app {

struct SRGBColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    double alpha = 1;

    bool operator==(const SRGBColor&) const = default;
};

struct OrvellHedge {
    static constexpr std::string_view name = "OrvellHedge";
    static constexpr SRGBColor light{45, 92, 67, 1};
    static constexpr SRGBColor dark{47, 106, 74, 1};

    // The dark value when the appearance best matches the dark one, the light value otherwise.
    static constexpr SRGBColor color(bool darkAppearance) { return darkAppearance ? dark : light; }
};

}  // namespace orvell::app

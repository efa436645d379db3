#pragma once

// Pictures made in memory for the Photos image tests, and a look at their pixels.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/image/DecodedImage.hpp"

namespace orvell::photos::testing {

using Pixel = std::array<int, 3>;

// A picture whose pixel (x, y) is `colour(x, y)`.
inline DecodedImage painted(int width, int height, const std::function<Pixel(int, int)>& colour) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int value : colour(x, y)) {
                rgb.push_back(static_cast<std::uint8_t>(value));
            }
        }
    }
    return DecodedImage::fromRGB(width, height, std::move(rgb));
}

inline DecodedImage solid(int width, int height, Pixel colour) {
    return painted(width, height, [colour](int, int) { return colour; });
}

inline Pixel pixelAt(const DecodedImage& image, int x, int y) {
    const std::vector<std::uint8_t> rgb = image.rgb();
    const std::size_t at = (static_cast<std::size_t>(y) * image.width() + x) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

}  // namespace orvell::photos::testing

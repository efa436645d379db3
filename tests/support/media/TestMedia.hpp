#pragma once

// Pictures and videos made on the spot for the image tests, and a look inside the JPEGs that
// come back. Only test programs that link OrvellTestMedia use this.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvell::testing {

struct PictureRecipe {
    enum class Fill {
        marked,       // mid grey, with the top-left 1/4 × 1/4 corner pure red
        noise,        // every byte random (a fixed seed)
        transparent,  // fully transparent, with the top-left 1/4 × 1/4 corner opaque black
    };
    std::string suffix = ".jpg";  // ".jpg", ".png", ".webp", ".gif", ".tif", ".heic"
    int width = 0;
    int height = 0;
    Fill fill = Fill::marked;
    int orientation = 1;        // the EXIF orientation written into the file (1 to 8)
    bool withMetadata = false;  // an EXIF block and a comment besides the orientation
};

// The bytes of a picture file.
std::string makePicture(const PictureRecipe& recipe);

struct VideoRecipe {
    int width = 64;
    int height = 32;
    int frames = 25;
    int framesPerSecond = 25;
    // The display matrix: the video is to be shown turned this many degrees clockwise.
    int clockwiseDegrees = 0;
    std::string container = "mp4";  // a muxer's name: "mp4", "matroska"
};

// Writes an MPEG-4 Part 2 video: frame i is grey at level 16 + 8 × i, its top-left 1/4 × 1/4
// corner white.
void writeVideo(const std::filesystem::path& path, const VideoRecipe& recipe);

// A decoded JPEG (or any picture) for checking what came back.
struct SampledPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // three bytes a pixel

    std::array<int, 3> at(int x, int y) const;
};
SampledPicture samplePicture(std::string_view bytes);

// Whether the JPEG carries any application segment besides JFIF, or a comment.
bool jpegHasMetadata(std::string_view jpeg);

// Whether every channel of `pixel` is within `tolerance` of `expected`.
bool near(const std::array<int, 3>& pixel, const std::array<int, 3>& expected, int tolerance = 40);

}  // namespace orvell::testing

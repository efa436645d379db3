// Reads arbitrary bytes as a photo edit's adjustment data: an edit that reads must write and read
// back to the same edit, its problem must be answered, and rendering it onto a 1 × 1 and a 7 × 5
// picture must give a picture no larger than the turned original, never a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "connectors/photos/imaging/PhotoAdjustment.hpp"
#include "connectors/photos/imaging/PhotoEditRenderer.hpp"
#include "fuzz/FuzzChecks.hpp"

namespace {

orvell::DecodedImage picture(int width, int height) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = static_cast<std::uint8_t>(i * 37);
    }
    return orvell::DecodedImage::fromRGB(width, height, std::move(rgb));
}

void render(const orvell::PhotoEdit& edit, int width, int height) {
    const orvell::DecodedImage result =
        orvell::photos::PhotoEditRenderer::apply(picture(width, height), edit);
    const int longest = width > height ? width : height;
    if (result.width() < 1 || result.height() < 1 || result.width() > longest ||
        result.height() > longest ||
        result.rgb().size() != static_cast<std::size_t>(result.width() * result.height() * 3)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvell::photos::PhotoAdjustment;
    const auto edit = PhotoAdjustment::editIn(orvell::fuzzing::inputText(data, size));
    if (!edit) {
        return 0;
    }
    const PhotoAdjustment written = PhotoAdjustment::of(*edit);
    if (!written.data.empty() && PhotoAdjustment::editIn(written.data) != edit) {
        std::abort();
    }
    (void)edit->problem();
    render(*edit, 1, 1);
    render(*edit, 7, 5);
    return 0;
}

// Arbitrary bytes as an image file whose metadata is checked and whose EXIF camera, date and
// place are read: every
// outcome is an answer, never a crash, a hang or a leak.
#include <cstdint>
#include <cstdlib>

#include "connectors/photos/PhotosDiagnostics.hpp"
#include "connectors/photos/imaging/ImageMetadata.hpp"
#include "connectors/photos/standin/PhotoMetadataReader.hpp"
#include "fuzz/FuzzChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ImageMetadata = orvell::photos::ImageMetadata;
    const auto bytes = orvell::fuzzing::inputText(data, size);
    const bool clean = orvell::photos::PhotosDiagnostics::hasNoMetadata(bytes);
    const auto header = ImageMetadata::header(bytes);
    if (clean && (!header || header->iptc)) {
        std::abort();
    }
    if (header) {
        if (header->width < 1 || header->height < 1) {
            std::abort();
        }
    }
    (void)orvell::photos::standin::readPictureMetadata(bytes);
    return 0;
}

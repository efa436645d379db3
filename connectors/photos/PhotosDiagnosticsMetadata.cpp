/*
 * Answers the metadata question by passing the bytes on to ImageMetadata unchanged.
 */
#include "connectors/photos/PhotosDiagnostics.hpp"

#include "connectors/photos/imaging/ImageMetadata.hpp"

namespace orvell::photos {

bool PhotosDiagnostics::hasNoMetadata(std::string_view bytes) {
    return ImageMetadata::hasNoMetadata(bytes);
}

}  // namespace orvell::photos

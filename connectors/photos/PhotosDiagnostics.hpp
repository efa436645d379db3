#pragma once

// PhotosDiagnostics: whether the Photos connector works on this machine, as a list of checks.

#include <optional>
#include <string_view>
#include <vector>

#include "connectors/photos/PhotoLibrary.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "kit/schemas/PhotosSchema.hpp"
#include "platform/system/SystemVersion.hpp"

namespace orvell::photos {
class PhotosConnector;
}

namespace orvell::photos::PhotosDiagnostics {

// The checks, in order: the system, access to the library (the list ends there without access),
// a read, the albums, the newest photo made into a JPEG and checked for metadata, then the
// content index when `index` is given and the watch for new photos when `connector` is. Never
// fails; changes nothing.
std::vector<DiagnosticCheck> run(PhotoLibrary& library,
                                 const std::optional<ContentIndexProgress>& index,
                                 PhotosConnector* connector, const SystemVersion& system);

// Whether an image file carries no location or camera data: nothing but EXIF colour space and
// pixel dimensions. False for bytes that are no readable image.
bool hasNoMetadata(std::string_view bytes);

}  // namespace orvell::photos::PhotosDiagnostics

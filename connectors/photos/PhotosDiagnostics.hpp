#pragma once

// PhotosDiagnostics: whether the Photos connector works on this machine, as a list of checks.

#include <string_view>

namespace orvell::photos::PhotosDiagnostics {

// Whether an image file carries no location or camera data: nothing but EXIF colour space and
// pixel dimensions. False for bytes that are no readable image.
bool hasNoMetadata(std::string_view bytes);

}  // namespace orvell::photos::PhotosDiagnostics

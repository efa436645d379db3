#pragma once

// Whether the connector may open a folder: GRANTED when it opens as a directory stream, DENIED
// when the system refuses (EPERM, EACCES), UNKNOWN for anything else (missing, not a folder).
// Never fails; safe from any thread.

#include <filesystem>

#include "kit/protocol/connector/ConnectorManifest.hpp"

namespace orvell::files::FolderAccess {

PermissionStatus probe(const std::filesystem::path& folder);

}  // namespace orvell::files::FolderAccess

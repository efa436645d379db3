#pragma once

// FilesDiagnostics: the Files connector's lines in the diagnostics window: the running system,
// the shared folders, whether each usable one opens, whether the main search engine answers (when
// there is a folder to search) and whether previous versions can be kept. It changes nothing
// except making sure the previous-versions folder exists; it never fails.

#include <vector>

#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "platform/system/SystemVersion.hpp"

namespace orvell::files {

class FilesConnector;

namespace FilesDiagnostics {

std::vector<DiagnosticCheck> run(FilesConnector& connector,
                                 const SystemVersion& system = SystemVersion::current());

}  // namespace FilesDiagnostics
}  // namespace orvell::files

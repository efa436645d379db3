#pragma once

// The extraction program's work, callable in-process by tests and fuzz targets: the answer for
// one request over the file's bytes. Never throws; every failure is an answer with its error.

#include <string_view>

#include "connectors/files/ContentExtractor.hpp"

namespace orvell::files {

ExtractionAnswer extractContent(const ExtractionRequest& request, std::string_view bytes);

// What the extraction program does to itself before it reads a byte: every descriptor but the
// three standard ones closed, CPU time capped, no file may be written (SIGXFSZ ignored, so a
// write fails instead), and outside sanitizer builds the address space capped. False when a
// limit could not be set.
bool limitExtractionProcess();

}  // namespace orvell::files

#pragma once

// The extraction program's work, callable in-process by tests and fuzz targets: the answer for
// one request over the file's bytes. Never throws; every failure is an answer with its error.

#include <string_view>

#include "connectors/files/ContentExtractor.hpp"

namespace orvell::files {

ExtractionAnswer extractContent(const ExtractionRequest& request, std::string_view bytes);

// The CPU time one extraction may take; the parent's wall-time limit is a little longer.
inline constexpr unsigned extractionCPUSeconds = 5;

// What the extraction program does to itself before it reads a byte: it enters the process
// sandbox (ProcessSandbox: only the three standard descriptors, no file changes, no new process,
// program or socket) with its CPU time capped and, outside sanitizer builds, its address space.
// Only a picture may start threads, which its library decodes on. False when a limit could not
// be set.
bool limitExtractionProcess(ExtractionRequest::Kind kind);

}  // namespace orvell::files

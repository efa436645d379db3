#pragma once

// The text of a run of a PDF's pages, read from its bytes with poppler. Poppler's own messages
// are silenced. Runs only in the extraction program (and its tests and fuzz targets).

#include <cstdint>
#include <string_view>

#include "connectors/files/FileContents.hpp"

namespace orvell::files::PDFContents {

// FileContents::pdfText over the document's pages; throws FileContents::ReadFailure: locked for
// a document that needs a password, unreadable when it does not open.
FileContents::PDFText pdfText(std::string_view bytes, std::int64_t startPage);

}  // namespace orvell::files::PDFContents

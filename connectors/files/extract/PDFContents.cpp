/*
 * Opens a PDF from memory with poppler and lets FileContents::pdfText ask for page texts through a
 * callback. A document that does not open or is locked ends in an exception before a page is read.
 */
#include "connectors/files/extract/PDFContents.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

namespace orvell::files::PDFContents {

namespace {

void silence() {
    static std::once_flag once;
    std::call_once(
        once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

FileContents::PDFText pdfText(std::string_view bytes, std::int64_t startPage) {
    silence();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw FileContents::ReadFailure(FileContents::ReadError::unreadable);
    }
    // Poppler reads from `bytes` without copying it, so the buffer must outlive the document.
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) {
        throw FileContents::ReadFailure(FileContents::ReadError::unreadable);
    }
    if (document->is_locked()) {
        throw FileContents::ReadFailure(FileContents::ReadError::locked);
    }
    return FileContents::pdfText(document->pages(), startPage, [&](std::int64_t number) {
        // Page numbers start at 1 here and at 0 in poppler; a page that cannot be created counts
        // as empty text.
        std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(number - 1)));
        if (!page) {
            return std::string();
        }
        const poppler::byte_array utf8 = page->text().to_utf8();
        return std::string(utf8.begin(), utf8.end());
    });
}

}  // namespace orvell::files::PDFContents

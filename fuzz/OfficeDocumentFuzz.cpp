// Reads arbitrary bytes as a DOCX or ODT: the first byte picks the DOCX main part's XML, the ODT
// content XML, or a whole document (zip) told by its bytes. No crash, and any text given is
// valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "connectors/files/extract/DocumentText.hpp"
#include "fuzz/FuzzChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view bytes = orvell::fuzzing::inputText(data + 1, size - 1);
    namespace DocumentText = orvell::files::DocumentText;
    std::optional<std::string> text;
    switch (data[0] % 3) {
        case 0:
            text = DocumentText::docxText(bytes);
            break;
        case 1:
            text = DocumentText::odtText(bytes);
            break;
        default:
            text = DocumentText::text(bytes);
            break;
    }
    if (text && !orvell::isValidUtf8(*text)) {
        std::abort();
    }
    return 0;
}

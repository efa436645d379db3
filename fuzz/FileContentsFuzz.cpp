// Decodes arbitrary bytes as a file's text and cuts a snippet from them: the text is always valid
// UTF-8, "UTF-8" is claimed only for bytes that were UTF-8, and a snippet is valid UTF-8 too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectors/files/FileContents.hpp"
#include "kit/protocol/json/JsonText.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto decoded = orvell::files::FileContents::decodeText(bytes)) {
        if (!orvell::isValidUtf8(decoded->text)) {
            std::abort();
        }
        const std::string_view body =
            bytes.substr(0, 3) == "\xEF\xBB\xBF" && orvell::isValidUtf8(bytes.substr(3))
                ? bytes.substr(3)
                : bytes;
        if (decoded->isUTF8 && !orvell::isValidUtf8(body)) {
            std::abort();
        }
    }
    // The first bytes as a query, the rest as the text.
    const std::size_t split = std::min<std::size_t>(size, 1 + (size > 0 ? data[0] % 8 : 0));
    if (auto cut =
            orvell::files::FileContents::snippet(bytes.substr(split), bytes.substr(0, split))) {
        if (!orvell::isValidUtf8(*cut)) {
            std::abort();
        }
    }
    return 0;
}

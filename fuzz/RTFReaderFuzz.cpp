// Reads arbitrary bytes as RTF: no crash, no deep recursion, and any text given is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connectors/files/extract/RTFReader.hpp"
#include "fuzz/FuzzChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = orvell::fuzzing::inputText(data, size);
    // Every input is read as RTF, whether or not it starts like one.
    const std::string document = orvell::files::RTFReader::looksLikeRTF(bytes)
                                     ? std::string(bytes)
                                     : "{\\rtf1 " + std::string(bytes);
    if (auto text = orvell::files::RTFReader::text(document)) {
        if (!orvell::isValidUtf8(*text)) {
            std::abort();
        }
    }
    return 0;
}

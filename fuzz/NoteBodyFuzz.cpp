// Reads arbitrary bytes as a note's HTML body: no crash, and the plain text is valid UTF-8.
#include <cstdint>
#include <cstdlib>

#include "connectors/notes/standin/NoteBodyText.hpp"
#include "fuzz/FuzzChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = orvell::notes::noteBodyPlainText(orvell::fuzzing::inputText(data, size));
    if (text ? !orvell::isValidUtf8(*text) : size <= orvell::notes::maximumBodyBytes) {
        std::abort();
    }
    return 0;
}

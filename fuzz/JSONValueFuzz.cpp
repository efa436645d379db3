// Reads arbitrary bytes as a JSONValue and writes it back: reading must either fail with a
// JsonReadError or give a value whose text reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzChecks.hpp"
#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = orvell::fuzzing::readJsonIfValid(orvell::fuzzing::inputText(data, size));
    if (!value) {
        return 0;
    }
    for (bool escape : {false, true}) {
        const std::string written = orvell::writeJson(*value, {.escapeSlashes = escape});
        const orvell::JSONValue again = orvell::readJson(written);
        if (!(again == *value) || orvell::writeJson(again, {.escapeSlashes = escape}) != written) {
            std::abort();
        }
    }
    return 0;
}

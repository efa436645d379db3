// Decodes arbitrary text as base64 in every mode: decoding either refuses or gives bytes that
// encode back to the same symbols; arbitrary bytes always survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/crypto/Base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const orvell::ByteView bytes(data, size);

    if (orvell::base64Decode(orvell::base64Encode(bytes)) !=
            orvell::Bytes(bytes.begin(), bytes.end()) ||
        orvell::base64UrlDecode(orvell::base64UrlEncode(bytes)) !=
            orvell::Bytes(bytes.begin(), bytes.end())) {
        std::abort();
    }

    if (auto decoded = orvell::base64Decode(text)) {
        // Canonical text comes back unchanged; other accepted text differs only in unused bits.
        if (orvell::base64Encode(*decoded).size() != text.size()) {
            std::abort();
        }
    }
    if (auto decoded = orvell::base64Decode(text, {.ignoreUnknownCharacters = true})) {
        if (orvell::base64Encode(*decoded).size() > text.size()) {
            std::abort();
        }
    }
    // The size counted without decoding is the decoded size, and none exactly when decoding is.
    for (const orvell::Base64Decoding options :
         {orvell::Base64Decoding{}, orvell::Base64Decoding{true}}) {
        const auto decoded = orvell::base64Decode(text, options);
        const auto size = orvell::base64DecodedSize(text, options);
        if (decoded.has_value() != size.has_value() || (decoded && decoded->size() != *size)) {
            std::abort();
        }
    }
    if (auto decoded = orvell::base64UrlDecode(text)) {
        // Re-encoded without fill, the symbols are as many as the text had before its fill.
        const std::size_t symbols = text.find_last_not_of('=') + 1;
        if (orvell::base64UrlEncode(*decoded).size() != symbols) {
            std::abort();
        }
    }
    return 0;
}

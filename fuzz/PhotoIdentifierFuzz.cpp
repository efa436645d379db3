// Opens arbitrary text as a photo and an album id under a fixed key: whatever opens seals again
// to an id that opens to the same local identifier. Any valid UTF-8 text, sealed, opens back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connectors/photos/PhotoIdentifierCodec.hpp"
#include "kit/protocol/json/JsonText.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const orvell::photos::PhotoIdentifierCodec codec(orvell::Bytes(32, 0x5a));
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto local = codec.photoLocalIdentifier(text)) {
        if (codec.photoLocalIdentifier(codec.photoId(*local)) != local) {
            std::abort();
        }
    }
    if (const auto local = codec.albumLocalIdentifier(text)) {
        if (codec.albumLocalIdentifier(codec.albumId(*local)) != local) {
            std::abort();
        }
    }
    if (orvell::isValidUtf8(text) && codec.photoId(text).size() <= 1023) {
        if (codec.photoLocalIdentifier(codec.photoId(text)) != text) {
            std::abort();
        }
    }
    return 0;
}

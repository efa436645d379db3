// Reads arbitrary bytes as a frame from the Mac (the service's side of the codec). Reading must
// fail with JsonReadError or FrameCodingError, and a frame that reads must write a text that
// reads back to the same frame and writes the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/protocol/FrameCoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<orvell::MacFrame> frame;
    try {
        frame = orvell::FrameCoder::macFrame(text);
    } catch (const orvell::JsonReadError&) {
        return 0;
    } catch (const orvell::FrameCodingError& e) {
        if (e.kind() != orvell::FrameCodingError::Kind::unknownType) {
            std::abort();
        }
        return 0;
    }
    const std::string written = orvell::FrameCoder::text(*frame);
    const orvell::MacFrame again = orvell::FrameCoder::macFrame(written);
    if (!(again == *frame) || orvell::FrameCoder::text(again) != written) {
        std::abort();
    }
    return 0;
}

// Reads arbitrary bytes as a frame from the service. Reading must fail with JsonReadError or
// FrameCodingError (anything else escaping is a crash), and a frame that reads must write a text
// that reads back to the same frame and writes the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/protocol/FrameCoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<orvell::WorkerFrame> frame;
    try {
        frame = orvell::FrameCoder::workerFrame(text);
    } catch (const orvell::JsonReadError&) {
        return 0;
    } catch (const orvell::FrameCodingError& e) {
        if (e.kind() != orvell::FrameCodingError::Kind::unknownType) {
            std::abort();
        }
        return 0;
    }
    const std::string written = orvell::FrameCoder::text(*frame);
    const orvell::WorkerFrame again = orvell::FrameCoder::workerFrame(written);
    if (!(again == *frame) || orvell::FrameCoder::text(again) != written) {
        std::abort();
    }
    return 0;
}

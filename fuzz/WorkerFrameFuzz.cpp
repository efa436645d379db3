// Reads arbitrary bytes as a frame from the service. Reading must fail with JsonReadError or
// FrameCodingError (anything else escaping is a crash), and a frame that reads must write a text
// that reads back to the same frame and writes the same text again.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzChecks.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvell::fuzzing::expectFrameRoundTrip(orvell::fuzzing::inputText(data, size),
                                          &orvell::FrameCoder::workerFrame);
    return 0;
}

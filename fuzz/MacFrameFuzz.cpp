// Reads arbitrary bytes as a frame from the Mac (the service's side of the codec). Reading must
// fail with JsonReadError or FrameCodingError, and a frame that reads must write a text that
// reads back to the same frame and writes the same text again.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzChecks.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvell::fuzzing::expectFrameRoundTrip(orvell::fuzzing::inputText(data, size),
                                          &orvell::FrameCoder::macFrame);
    return 0;
}

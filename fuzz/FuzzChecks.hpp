#pragma once

// Checks shared by the fuzz targets. Input refused the way the code promises (a JsonReadError, or
// a frame of an unknown type) ends the check quietly; any other outcome that breaks a promise
// aborts, which libFuzzer reports as a crash.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/protocol/frames/FrameCoder.hpp"
#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell::fuzzing {

// The fuzzer's bytes as a text.
inline std::string_view inputText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text read as a JSON value, or none when it is not JSON.
inline std::optional<JSONValue> readJsonIfValid(std::string_view text) {
    try {
        return readJson(text);
    } catch (const JsonReadError&) {
        return std::nullopt;
    }
}

// Reads `input` with `read`: unless that fails with JsonReadError, the record written with
// `write` must read back, with `read` again, as the same record.
template <class Input, class Read, class Write>
void expectWrittenReadsBack(const Input& input, Read read, Write write) {
    using Record = std::decay_t<std::invoke_result_t<Read&, const Input&>>;
    std::optional<Record> record;
    try {
        record = read(input);
    } catch (const JsonReadError&) {
        return;
    }
    if (!(read(write(*record)) == *record)) {
        std::abort();
    }
}

// Reads `text` as a frame with `read` (FrameCoder::macFrame or FrameCoder::workerFrame). Reading
// must fail with JsonReadError or an unknown-type FrameCodingError only (anything else escaping
// is a crash), and a frame that reads must write a text that reads back to the same frame and
// writes the same text again.
template <class Read>
void expectFrameRoundTrip(std::string_view text, Read read) {
    using Frame = std::decay_t<std::invoke_result_t<Read&, std::string_view>>;
    std::optional<Frame> frame;
    try {
        frame = read(text);
    } catch (const JsonReadError&) {
        return;
    } catch (const FrameCodingError& e) {
        if (e.kind() != FrameCodingError::Kind::unknownType) {
            std::abort();
        }
        return;
    }
    const std::string written = FrameCoder::text(*frame);
    const Frame again = read(written);
    if (!(again == *frame) || FrameCoder::text(again) != written) {
        std::abort();
    }
}

}  // namespace orvell::fuzzing

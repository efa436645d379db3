// Writing and reading large device frames through the frame codec, against plain nlohmann parse
// and dump of the same text: a call carrying 1 MiB of arguments and a result carrying a 4 MiB
// base64 image.
#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "bench/BenchSupport.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace {

using orvell::FrameCoder;
using orvell::JSONArray;
using orvell::JSONObject;
using orvell::JSONValue;

// About 1 MiB of arguments shaped like a file write with edits: prose with quotes, slashes,
// line breaks and accented letters, and a list of small records.
orvell::CallFrame makeCall() {
    const std::string line =
        "Meet at the café at 10:30 \"sharp\" — bring the map/plan and the notes\tfor Ann.\n";
    std::string content;
    // Stops less than one line past 768 KiB; with the 256 KiB counted for the edits below this
    // makes up the 1 MiB.
    while (content.size() < (768u << 10)) {
        content += line;
    }
    JSONArray::Storage edits;
    std::size_t editBytes = 0;
    for (int i = 0; editBytes < (256u << 10); ++i) {
        const std::string oldText = "line " + std::to_string(i) + " of the old/plan";
        const std::string newText = "line " + std::to_string(i) + " of the new plan, see \"B\"";
        // An estimate, not the exact JSON size: a flat 30 is added to the two texts. Record 0
        // counts 22 + 31 + 30 = 83 bytes, so about 3,000 records reach the limit.
        editBytes += oldText.size() + newText.size() + 30;
        edits.emplace_back(JSONObject{{"oldText", oldText}, {"newText", newText}, {"index", i}});
    }
    return orvell::CallFrame{
        "call-1",
        orvell::ConnectorID::files,
        "edit_file",
        JSONObject{{"path", "Documents/plans/2024/trip.md"},
                   {"content", content},
                   {"edits", JSONArray(std::move(edits))},
                   {"dryRun", false}},
        orvell::CallAgent{"agent-1", "Planner"},
        30000,
    };
}

// A result holding one 4 MiB base64 image.
orvell::ResultFrame makeResult() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The fixed seed gives the same image text in each run, so sizes and timings can be compared
    // between runs.
    std::mt19937 random(7);
    std::string data(4u << 20, 'A');
    for (char& c : data) {
        // The remainder is 0 to 63, so the array's closing null at index 64 is never picked.
        c = kAlphabet[random() % 64];
    }
    // 4,194,304 characters are a multiple of four, as padded base64 needs; the one '=' makes them
    // stand for 3,145,727 bytes.
    data[data.size() - 1] = '=';
    JSONObject image{{"data", data}, {"mimeType", "image/jpeg"}, {"width", 4032}, {"height", 3024}};
    return orvell::ResultFrame{
        "call-2",
        orvell::CallOutcome::success(
            JSONObject{{"images", JSONArray{JSONValue(image)}}, {"photoId", "photo:9f2c"}}),
    };
}

// The order of the members matters: they are initialized from top to bottom, and each text is
// encoded from a frame that must already exist above it.
struct Fixture {
    orvell::WorkerFrame call = orvell::WorkerFrame::call(makeCall());
    orvell::MacFrame result = orvell::MacFrame::result(makeResult());
    std::string callText = FrameCoder::text(call);
    std::string resultText = FrameCoder::text(result);
};

// main calls this before any benchmark runs, so building and encoding the frames is never timed.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// Returns a reference into the fixture, so choosing the text copies nothing. The codec and
// nlohmann benchmarks share these texts, which keeps their byte rates comparable.
const std::string& textOf(benchmark::State& state) {
    return state.range(0) == 0 ? fixture().callText : fixture().resultText;
}

void BM_FrameDecode(benchmark::State& state) {
    const std::string& text = textOf(state);
    for (auto _ : state) {
        // The call is a WorkerFrame and the result a MacFrame, so each text has to go to its own
        // decoder.
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(FrameCoder::workerFrame(text));
        } else {
            benchmark::DoNotOptimize(FrameCoder::macFrame(text));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Starts from the frames already held in the fixture, so only the writing is timed.
void BM_FrameEncode(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::string text =
            state.range(0) == 0 ? FrameCoder::text(f.call) : FrameCoder::text(f.result);
        benchmark::DoNotOptimize(text);
    }
    // Counts the bytes written, taking the size from the fixture's text of the same frame.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textOf(state).size()));
}

void BM_FrameDecodeEncode(benchmark::State& state) {
    const std::string& text = textOf(state);
    for (auto _ : state) {
        // The decoded frame is a temporary that dies within the statement, so its destruction is
        // part of the measured time.
        std::string out = state.range(0) == 0 ? FrameCoder::text(FrameCoder::workerFrame(text))
                                              : FrameCoder::text(FrameCoder::macFrame(text));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = textOf(state);
    for (auto _ : state) {
        // The parsed value is destroyed in each iteration too, as the decoded frame is in
        // BM_FrameDecode.
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
    const std::string& text = textOf(state);
    // Parsed once before the loop, so that only dump is timed. Without an indent argument dump
    // writes compact text.
    const nlohmann::json value = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParseDump(benchmark::State& state) {
    const std::string& text = textOf(state);
    for (auto _ : state) {
        // As in BM_FrameDecodeEncode, the value between the two steps is built and destroyed in
        // each iteration.
        std::string out = nlohmann::json::parse(text).dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Argument 0: the call frame with 1 MiB of arguments; 1: the result frame with a 4 MiB image.
BENCHMARK(BM_FrameDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Each nlohmann benchmark takes the same two arguments as its codec counterpart; main pairs them
// by argument.
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameDecodeEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseDump)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As every program of ours starts.
    orvell::prepareProcess();
    // Besides reporting the sizes, this is the call that builds the fixture.
    std::printf("call frame: %zu bytes, result frame: %zu bytes\n", fixture().callText.size(),
                fixture().resultText.size());
    // Arg adds "/0" or "/1" to a registered name, so the strings here must carry the suffix, and
    // both halves of a pair must have the same one for the ratio to compare equal texts.
    return orvell::bench::runWithRatios(argc, argv,
                                        {
                                            {"BM_FrameDecode/0", "BM_NlohmannParse/0"},
                                            {"BM_FrameEncode/0", "BM_NlohmannDump/0"},
                                            {"BM_FrameDecodeEncode/0", "BM_NlohmannParseDump/0"},
                                            {"BM_FrameDecode/1", "BM_NlohmannParse/1"},
                                            {"BM_FrameEncode/1", "BM_NlohmannDump/1"},
                                            {"BM_FrameDecodeEncode/1", "BM_NlohmannParseDump/1"},
                                        });
}

// Reading and writing a large JSON object through JSONValue, against plain nlohmann parse and
// dump of the same text.
#include <nlohmann/json.hpp>

#include <string>

#include "bench/BenchSupport.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace {

// An object of roughly `bytes` bytes shaped like tool arguments and results: texts, numbers,
// nested records and lists.
std::string makeDocument(std::size_t bytes) {
    nlohmann::json doc = nlohmann::json::object();
    std::size_t i = 0;
    // The size test dumps the whole document again before each batch, so it is exact but slow;
    // that is bearable because document() builds each text only once. Batches are added whole, so
    // the result can run past `bytes` by part of a batch.
    while (doc.dump().size() < bytes) {
        nlohmann::json chunk = nlohmann::json::object();
        // The counter i runs on across batches, which keeps the message keys unique. The first
        // batch holds message0 to message63 and is stored as batch64, because i has already
        // reached 64 by then.
        for (int k = 0; k < 64; ++k, ++i) {
            // nlohmann makes a braced list an object only when every element is a pair that starts
            // with a string. The record therefore becomes an object, while the attachments list
            // becomes an array of two strings.
            chunk["message" + std::to_string(i)] = {
                {"id", "chat:" + std::to_string(i * 7919)},
                {"text",
                 "Meet at the station at " + std::to_string(i % 24) + ":30, bring the map/plan"},
                {"atMilliseconds", 1700000000000 + static_cast<std::int64_t>(i) * 1000},
                {"score", static_cast<double>(i) / 7.0},
                {"fromMe", i % 2 == 0},
                {"attachments", {"a.jpg", "b.png"}},
            };
        }
        doc["batch" + std::to_string(i)] = std::move(chunk);
    }
    return doc.dump();
}

const std::string& document(std::size_t mebibytes) {
    // Both texts are built on the first call, whichever size is asked for, so even a run limited
    // to the small case waits for the large one.
    static std::string one = makeDocument(1u << 20);
    static std::string sixteen = makeDocument(16u << 20);
    return mebibytes == 1 ? one : sixteen;
}

void BM_JSONValueReadWrite(benchmark::State& state) {
    // Fetched before the loop, so building the document stays out of the timing.
    const std::string& text = document(state.range(0));
    for (auto _ : state) {
        // The value lives for one iteration, so freeing it is part of the measured time.
        const orvell::JSONValue value = orvell::readJson(text);
        std::string out = orvell::writeJson(value);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParseDump(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    for (auto _ : state) {
        const nlohmann::json value = nlohmann::json::parse(text);
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each Arg is appended to the name, as in BM_JSONValueReadWrite/16, and main must spell its pairs
// that way.
BENCHMARK(BM_JSONValueReadWrite)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseDump)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As every program of ours starts.
    orvell::prepareProcess();
    return orvell::bench::runWithRatios(argc, argv,
                                        {{"BM_JSONValueReadWrite/1", "BM_NlohmannParseDump/1"},
                                         {"BM_JSONValueReadWrite/16", "BM_NlohmannParseDump/16"}});
}

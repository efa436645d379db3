#pragma once

// Runs the registered benchmarks and then prints, for each pair named with ratio(), how many
// times slower the measured benchmark was than its baseline measured in the same run.
//
//   int main(int argc, char** argv) {
//       return orvell::bench::runWithRatios(argc, argv, {{"BM_Ours/1", "BM_Plain/1"}});
//   }

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvell::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
};

inline int runWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (measured / baseline, same run):\n");
    for (const auto& [measured, baseline] : pairs) {
        auto m = reporter.times.find(measured);
        auto b = reporter.times.find(baseline);
        if (m == reporter.times.end() || b == reporter.times.end() || b->second <= 0) {
            continue;
        }
        std::printf("  %-48s %6.2fx  (%s)\n", measured.c_str(), m->second / b->second,
                    baseline.c_str());
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace orvell::bench

#pragma once

// Runs the registered benchmarks and then prints, for each pair named, how many times slower
// the measured benchmark was than its baseline measured in the same run, from the medians of
// their repetitions (of their single run without --benchmark_repetitions).
//
//   int main(int argc, char** argv) {
//       return orvell::bench::runWithRatios(argc, argv, {{"BM_Ours/1", "BM_Plain/1"}});
//   }

#include <benchmark/benchmark.h>

#include <algorithm>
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
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration) {
                repetitions[name].push_back(run.GetAdjustedRealTime());
            } else if (run.aggregate_name == "median") {
                medians[name] = run.GetAdjustedRealTime();
            }
        }
    }

    // The median time of `name`, or a negative number when it did not run.
    double median(const std::string& name) const {
        if (auto found = medians.find(name); found != medians.end()) {
            return found->second;
        }
        auto found = repetitions.find(name);
        if (found == repetitions.end() || found->second.empty()) {
            return -1;
        }
        std::vector<double> times = found->second;
        std::sort(times.begin(), times.end());
        const std::size_t middle = times.size() / 2;
        return times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    }

    std::map<std::string, std::vector<double>> repetitions;
    std::map<std::string, double> medians;
};

inline int runWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios of medians (measured / baseline, same run):\n");
    std::printf("  %-40s %-40s %12s %12s %8s\n", "measured", "baseline", "median", "median",
                "ratio");
    for (const auto& [measured, baseline] : pairs) {
        const double m = reporter.median(measured);
        const double b = reporter.median(baseline);
        if (m < 0 || b <= 0) {
            continue;
        }
        std::printf("  %-40s %-40s %12.0f %12.0f %7.2fx\n", measured.c_str(), baseline.c_str(), m,
                    b, m / b);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace orvell::bench

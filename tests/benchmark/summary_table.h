// The summary of a run. SummaryReporter prints every benchmark as the console reporter does and
// keeps its result; PrintTable then prints the figures the benchmark program exists for, each as
// a ratio (or a count) with its target, so that a slow or noisy machine, which slows a figure and
// its reference alike, cannot hide a regression.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/benchmark/benchmark_failures.h"

namespace bench {

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override;

    // Prints the table of figures for a run with options to out.
    void PrintTable(std::FILE* out, const Options& options) const;

private:
    struct Result {
        bool failed = false;
        std::string message;
        double seconds = 0;  // real time per iteration
        std::map<std::string, double> counters;
    };

    // The result of the benchmark registered as name, or null when it did not run.
    const Result* Find(const std::string& name) const;

    std::map<std::string, Result> m_results;
};

}  // namespace bench

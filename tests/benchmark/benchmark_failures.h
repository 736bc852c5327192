// What the benchmark program shares between its benchmarks: the options of a run, and the record
// of failures. A benchmark whose engine call (or a check of what that call did) fails stops with
// the reason, and the program then exits non-zero, so that the test suite's short run of every
// benchmark catches an engine that no longer works. A figure that misses its target is no failure.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "platform/windows/windows_api.h"

namespace bench {

using WString = std::basic_string<WCHAR>;

struct Options {
    // The largest key count of the key-scaling runs: a power of ten from 10^3 to 10^7.
    std::uint64_t largestKeys = 100'000;
    // How long one key-scaling run (one child process) may take before it is ended.
    double keyTimeoutSeconds = 120;
    // Each key-scaling run repeats register and unregister until this much time has passed
    // (at least once), and reports the medians.
    double keyMinSeconds = 0.5;
    // Whether each key count's instructions are counted too, in one more run under the
    // instruction counter, and how long that run may take.
    bool countInstructions = false;
    double countTimeoutSeconds = 600;
    // Only the summary table on standard output; the benchmark's own lines go to standard error.
    bool tableOnly = false;
};

// Stops the benchmark of state on the failure of what, with result when it is an engine call's,
// and counts the failure.
void Fail(benchmark::State& state, const std::string& what, HRESULT result = S_OK);

// How many benchmarks failed so far.
int FailureCount();

// Stops the benchmark of state, which cannot run here (why says what is missing), and counts it:
// the program then exits kSkippedExit unless a benchmark failed.
void Skip(benchmark::State& state, const std::string& why);
inline constexpr int kSkippedExit = 77;

// How many benchmarks were skipped so far.
int SkipCount();

}  // namespace bench

/*
 * Stopping a benchmark also raises one of two atomic counters, for failures or for skips, which
 * the program reads after the run to choose its exit code.
 */
#include "tests/benchmark/benchmark_failures.h"

#include <atomic>

#include "tools/common/hresult_text.h"

namespace bench {

namespace {
// SkipWithError alone lets the program exit 0.
std::atomic<int> g_failures{0};
std::atomic<int> g_skips{0};
}  // namespace

void Fail(benchmark::State& state, const std::string& what, HRESULT result) {
    ++g_failures;
    // A success code means a failed check, not a failed call, so what is the whole message.
    const std::string message =
        FAILED(result) ? what + " failed: " + tools::DescribeHresult(result) : what;
    state.SkipWithError(message.c_str());
}

int FailureCount() {
    return g_failures.load();
}

void Skip(benchmark::State& state, const std::string& why) {
    ++g_skips;
    state.SkipWithError(why.c_str());
}

int SkipCount() {
    return g_skips.load();
}

}  // namespace bench

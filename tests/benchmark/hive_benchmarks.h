// Time per key of saving the host registry to a hive file (SaveHive) and loading it back into an
// empty registry (LoadHive), for two shapes of keys below HKEY_CURRENT_USER\Bench: "flat" puts
// every key below that one parent, "nested" is a tree of ten sub-keys per key whose leaves are the
// given number of keys. Every key has one short string value. A save or load that fails, or a
// reloaded registry that does not save to the same bytes, fails the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/benchmark/benchmark_failures.h"

namespace bench {

enum class HiveShape { Flat, Nested };

// Each hive benchmark saves and loads this many times and reports the medians.
constexpr int kHiveRounds = 3;

const char* HiveShapeName(HiveShape shape);

// The key counts the hive benchmarks run at for options: 10^5 and 10^6 as far as the run's largest
// key count reaches, or that largest count alone when it is below 10^5.
std::vector<std::uint64_t> HiveKeyCounts(const Options& options);

// "HiveFile/<shape>/<keys>".
std::string HiveBenchmarkName(HiveShape shape, std::uint64_t keys);

// Registers a benchmark for every shape and key count of options. Their counters: "keys" (every
// key below HKEY_CURRENT_USER\Bench, the inner keys of a tree included), "file_bytes",
// "save_ns_per_key" and "load_ns_per_key" (medians over the rounds).
void RegisterHiveBenchmarks(const Options& options);

}  // namespace bench

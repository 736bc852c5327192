// Time per key of registering and unregistering generated scripts through the engine (RunScript),
// at every power of ten from 10^3 keys to the run's largest, for three shapes and three name
// orders: "flat" puts every key below one parent, "nested" is a tree of ten sub-keys per key whose
// leaves are the given number of keys, "values" is one key with that many values (10^3 to 10^5);
// "sorted" writes the names in the registry's order, "reverse" in the opposite one, "random" in
// an order shuffled with a fixed seed (in a tree, the ten names below each key). Every key has
// one short string value, and so has every value of "values".
//
// Each shape, order and key count is run three times, each run a child process of its own, a new
// run of this program, which the benchmark ends when it overruns the run's time budget, so that a
// slow registry cannot hold up the program: a phase that did not finish is reported as timed out,
// with the time it had run as a lower bound. A run repeats its rounds for the run's minimum time.
// The runs of one shape and order are made in turns across its key counts (all of them up to the
// run's largest, when the first of its benchmarks runs), and a figure is the median of the three
// runs' medians, so that a stretch in which other work slows a shared machine weighs on every key
// count alike and moves the figures little. The child also measures the peak memory of its first
// registration, as the growth of its peak resident set size (the kernel's high-water mark, reset
// just before) over the registration, and after each round the time of filling and emptying
// plain ordered containers with the same names in the same order (reference_key_sets.h). When
// asked, one more run of each count counts the instructions of one registration and one
// unregistration under the instruction counter (instruction_count.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/benchmark/benchmark_failures.h"

namespace bench {

// The runs of each shape, order and key count.
constexpr int kKeyScalingRuns = 3;

enum class Shape { Flat, Nested, Values };
enum class Order { Sorted, Reverse, Random };
constexpr Shape kShapes[] = {Shape::Flat, Shape::Nested, Shape::Values};
constexpr Order kOrders[] = {Order::Sorted, Order::Reverse, Order::Random};

const char* ShapeName(Shape shape);
const char* OrderName(Order order);

// The key counts of the runs of shape: 10^3, 10^4, ... up to largest (up to 10^5 for values).
std::vector<std::uint64_t> KeyCounts(Shape shape, std::uint64_t largest);

// "KeyScaling/<shape>/<order>/<keys>".
std::string KeyScalingName(Shape shape, Order order, std::uint64_t keys);

// Registers a benchmark for every shape, order and key count of options. Their counters:
// "keys" (the keys a registration creates, the inner keys of a tree included, or the values),
// "script_bytes" (the script's length in characters, each one byte in a resource),
// "register_ns_per_key" and "unregister_ns_per_key" (medians of the runs' medians over their
// rounds), or for a phase that timed out "<phase>_timed_out" = 1 and
// "<phase>_ns_per_key_at_least"; "reference_register_ns_per_key" and
// "reference_unregister_ns_per_key" (the plain containers' filling and emptying, medians the
// same way); with options.countInstructions "<phase>_instructions_per_key", or
// "<phase>_instructions_timed_out" = 1; "peak_bytes_per_script_byte" (the growth over the
// registration) and "peak_with_text_bytes_per_script_byte" (the same with the script's text,
// made just before).
void RegisterKeyScalingBenchmarks(const Options& options);

// True when the program runs as one key-scaling child (argv as main has it).
bool IsKeyScalingChild(int argc, char** argv);

// Runs the child's part and exits; returns only on a malformed request, with an exit status.
int RunKeyScalingChild(char** argv);

}  // namespace bench

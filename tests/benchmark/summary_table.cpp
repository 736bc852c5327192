/*
 * Keeps the results of finished benchmark runs and prints them as one table of figures against
 * targets. ReportRuns files each run under its function name and passes it on to the console
 * reporter. PrintTable, which needs the runs to be over, looks results up by name, forms ratios
 * from their counters and collects every row before printing, because the column widths depend on
 * all of them. A result that is missing or failed does not stop the table: its cell gives a reason
 * or a dash instead of a number.
 */
#include "tests/benchmark/summary_table.h"

#include <cmath>
#include <optional>

#include "tests/benchmark/hive_benchmarks.h"
#include "tests/benchmark/key_scaling.h"

namespace bench {

namespace {

// Peak memory per script byte before the engine's hot paths were reworked was 14 to 18 bytes;
// the target is half of the lower figure.
constexpr double kPeakBytesTarget = 7.0;
// The targets are inclusive upper bounds: a ratio of exactly 2 meets this one.
constexpr double kExportRatioTarget = 2.0;
constexpr double kTokenRatioTarget = 2.0;
// Bounds the figure per key at the largest count divided by that at the smallest: 500 ns growing
// to 650 ns is just 1.3.
constexpr double kGrowthTarget = 1.3;

// The format must take exactly one double. Text beyond 63 characters is cut off, which the short
// formats used here do not reach with ordinary figures.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// "10^6" for a power of ten.
std::string PowerOfTen(std::uint64_t value) {
    // Counts the divisions by ten until one digit is left: 1000 goes to 100, 10 and 1, giving
    // 10^3. Other values are rounded down, so 5000 also gives 10^3.
    int exponent = 0;
    for (; value >= 10; value /= 10) {
        ++exponent;
    }
    return "10^" + std::to_string(exponent);
}

// A count with thousands separators.
std::string Count(double value) {
    // Commas go in from the right, so the positions still to come do not shift: 1234567 becomes
    // 1234,567 with at = 7, then 1,234,567 with at = 4, and at = 1 ends the loop.
    std::string digits = std::to_string(static_cast<unsigned long long>(std::llround(value)));
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

std::string Duration(double seconds) {
    if (seconds < 1e-3) {
        return Format("%.2f us", seconds * 1e6);
    }
    if (seconds < 1) {
        return Format("%.2f ms", seconds * 1e3);
    }
    return Format("%.2f s", seconds);
}

// One line of the table, with its cells already turned into text so that their widths can be
// measured before anything is printed.
struct Row {
    std::string figure;
    std::string measured;
    std::string target;
    std::string met;
};

// "yes" or "no" for value against an upper bound; "-" without a value.
std::string Met(std::optional<double> value, double bound) {
    if (!value) {
        return "-";
    }
    return *value <= bound ? "yes" : "no";
}

// %g drops trailing zeros, so 2.0 is shown as "<= 2" and 1.3 as "<= 1.3".
std::string Target(double bound) {
    return "<= " + Format("%g", bound);
}

}  // namespace

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        // Aggregates such as a mean or a deviation share the function name of their runs and would
        // overwrite the measured result.
        if (run.run_type != Run::RT_Iteration) {
            continue;
        }
        // Repetitions of a benchmark share one entry, so the time and error state of the last one
        // stay.
        Result& result = m_results[run.run_name.function_name];
        result.failed = run.error_occurred;
        result.message = run.error_message;
        // The adjusted time is per iteration in the run's own unit, and the multiplier is that
        // unit's count per second: 5 ms / 1000 = 0.005 s.
        result.seconds =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        for (const auto& [name, counter] : run.counters) {
            result.counters[name] = counter.value;
        }
    }
    // The base class still prints its usual console lines; without this call the runs would only
    // show up in the table.
    ConsoleReporter::ReportRuns(runs);
}

// The pointer leads into m_results and is null for a benchmark that was not reported. PrintTable
// may hold it throughout, since it adds no results.
const SummaryReporter::Result* SummaryReporter::Find(const std::string& name) const {
    const auto found = m_results.find(name);
    return found == m_results.end() ? nullptr : &found->second;
}

void SummaryReporter::PrintTable(std::FILE* out, const Options& options) const {
    std::vector<Row> rows;
    // A benchmark that did not run, one that failed and one without this counter all give an empty
    // value, so the rows have a single case to handle. Counters of a failed run are ignored even
    // if it set some.
    const auto counter = [](const Result* result, const std::string& name) {
        std::optional<double> value;
        if (result != nullptr && !result->failed) {
            if (const auto found = result->counters.find(name); found != result->counters.end()) {
                value = found->second;
            }
        }
        return value;
    };
    // Says why counter gave nothing. The null test must come first, as the later ones read the
    // result.
    const auto unavailable = [](const Result* result) -> std::string {
        if (result == nullptr) {
            return "not run";
        }
        if (!result->failed) {
            return "not measured";
        }
        // The benchmark's own error line has the whole message.
        constexpr std::size_t kLongest = 60;
        // Only the first line is used, since a line break would split the row. Without one, find
        // returns npos and substr takes the whole message.
        std::string message = result->message.substr(0, result->message.find('\n'));
        // A longer message keeps 57 characters and gets three dots, 60 in all.
        if (message.size() > kLongest) {
            message = message.substr(0, kLongest - 3) + "...";
        }
        return "failed: " + message;
    };

    // Each export of the twin against its floor.
    for (const auto& [label, suffix] : {std::pair{"DllRegisterServer", "register"},
                                        std::pair{"DllUnregisterServer", "unregister"}}) {
        // One benchmark carries the figures of both sides, so a failure leaves the whole row
        // without a ratio.
        const Result* pair = Find(std::string("ExportAgainstFloor/") + suffix);
        // The row of the twin's figure named by unit against the floor's, each written by show.
        const auto ratioRow = [&](const std::string& figure, const std::string& unit,
                                  std::string (*show)(double)) {
            // The unit completes the counter's name: "seconds" asks for twin_seconds and
            // floor_seconds.
            const std::optional<double> twin = counter(pair, "twin_" + unit);
            const std::optional<double> floor = counter(pair, "floor_" + unit);
            Row row{std::string(label) + " of the twin / floor" + figure, "",
                    Target(kExportRatioTarget), "-"};
            // The floor is the divisor and must be above zero; otherwise the row keeps the "-"
            // verdict it was built with.
            if (twin && floor && *floor > 0) {
                const double ratio = *twin / *floor;
                // A twin of 300 us over a floor of 200 us reads "1.50 (300.00 us / 200.00 us)".
                row.measured =
                    Format("%.2f", ratio) + " (" + show(*twin) + " / " + show(*floor) + ")";
                row.met = Met(ratio, kExportRatioTarget);
            } else {
                row.measured = unavailable(pair);
            }
            rows.push_back(row);
        };
        ratioRow("", "seconds", Duration);
        // Without counting, these counters are not expected, and the row would only say that
        // nothing was measured.
        if (options.countInstructions) {
            ratioRow(", instructions", "instructions", Count);
        }
    }

    // The token reader against the reference loop.
    {
        const Result* pair = Find("ReadTokensAgainstReference");
        const std::optional<double> reader = counter(pair, "reader_seconds");
        const std::optional<double> reference = counter(pair, "reference_seconds");
        const std::optional<double> bytes = counter(pair, "script_bytes");
        Row row{"token reader / reference loop", "", Target(kTokenRatioTarget), "-"};
        // Both times are divisors below, the reference in the ratio and each one in its speed, so
        // neither may be zero.
        if (reader && reference && bytes && *reader > 0 && *reference > 0) {
            const double ratio = *reader / *reference;
            row.figure += " (" + Format("%.1f", *bytes / 1e6) + " MB script)";
            // The ratio compares times but the brackets show speeds, so the larger time has the
            // smaller speed: 8 MB read in 0.04 s against 0.02 s gives "2.00 (200 / 400 MB/s)".
            row.measured = Format("%.2f", ratio) + " (" + Format("%.0f", *bytes / *reader / 1e6) +
                           " / " + Format("%.0f", *bytes / *reference / 1e6) + " MB/s)";
            row.met = Met(ratio, kTokenRatioTarget);
        } else {
            row.measured = unavailable(pair);
        }
        rows.push_back(row);
    }

    // Time and instructions per key against key count, with the plain containers' time beside.
    for (const char* phase : {"register", "unregister"}) {
        for (const Shape shape : kShapes) {
            // The code below takes the front as the smallest count and the back as the largest, so
            // the list must be ascending and not empty.
            const std::vector<std::uint64_t> counts = KeyCounts(shape, options.largestKeys);
            const char* unit = shape == Shape::Values ? "value" : "key";
            for (const Order order : kOrders) {
                // The figure named counter at every count: the values in a list, and the ratio
                // of the largest count's to the smallest's, with whether the largest is a lower
                // bound.
                struct Series {
                    std::string list;
                    // Set from an exact figure only, because it becomes the divisor: dividing by a
                    // lower bound would give a number that bounds nothing from below.
                    std::optional<double> first;
                    // The largest count's figure, which may be a lower bound; divided by an exact
                    // first it gives a lower bound of the growth.
                    std::optional<double> last;
                    bool lastIsLowerBound = false;
                    // The first failure among the counts, shown when no ratio can be formed.
                    std::string failure;
                };
                const auto series = [&](const std::string& name, const std::string& lowerBound,
                                        const char* format) {
                    Series figures;
                    for (const std::uint64_t keys : counts) {
                        const Result* result = Find(KeyScalingName(shape, order, keys));
                        const std::optional<double> exact = counter(result, name);
                        // An empty name means that the figure has no lower-bound counter, as for
                        // the plain sets and the instructions.
                        const std::optional<double> atLeast =
                            lowerBound.empty() ? std::nullopt : counter(result, lowerBound);
                        figures.list += figures.list.empty() ? "" : ", ";
                        // An exact figure wins over a bound. With 500 exact, then a bound of 900,
                        // then nothing, the list reads "500, >900, -".
                        if (exact) {
                            figures.list += Format(format, *exact);
                        } else if (atLeast) {
                            figures.list += ">" + Format(format, *atLeast);
                        } else {
                            figures.list += "-";
                            // Only a benchmark that ran and failed leaves a message; one that was
                            // not run shows as a bare dash.
                            if (figures.failure.empty() && result != nullptr && result->failed) {
                                figures.failure = unavailable(result);
                            }
                        }
                        if (keys == counts.front()) {
                            figures.first = exact;
                        }
                        // Overwritten at every count, so the largest one's figure remains. If that
                        // has neither value, last is empty and there is no ratio, even when
                        // smaller counts were measured.
                        figures.last = exact ? exact : atLeast;
                        figures.lastIsLowerBound = !exact && atLeast;
                    }
                    return figures;
                };
                // Growth from the smallest count to the largest: 500 ns and 600 ns give 1.2. With
                // a single count, first and last are the same figure and the ratio is 1.
                const auto ratio = [](const Series& figures) -> std::optional<double> {
                    if (figures.first && figures.last && *figures.first > 0) {
                        return *figures.last / *figures.first;
                    }
                    return std::nullopt;
                };
                const std::string name =
                    std::string(phase) + " " + ShapeName(shape) + " " + OrderName(order) + ", ";
                // The divisor is fixed text while the largest count is computed, so the label is
                // right only as long as KeyCounts starts at 1000.
                const std::string growth =
                    " per " + std::string(unit) + " " + PowerOfTen(counts.back()) + " / 10^3";

                // Time: the sorted and reverse rows of keys have the target of old; the others
                // show the plain containers' growth as what bounds them.
                const bool timeTarget = shape != Shape::Values && order != Order::Random;
                // The phase prefixes the counter names, as in register_ns_per_key and
                // register_ns_per_key_at_least.
                const Series time = series(std::string(phase) + "_ns_per_key",
                                           std::string(phase) + "_ns_per_key_at_least", "%.0f");
                const Series reference =
                    series("reference_" + std::string(phase) + "_ns_per_key", "", "%.0f");
                Row timeRow{name + "time" + growth, "", timeTarget ? Target(kGrowthTarget) : "-",
                            "-"};
                if (const std::optional<double> measured = ratio(time)) {
                    timeRow.measured = (time.lastIsLowerBound ? ">" : "") +
                                       Format("%.2f", *measured) + " (" + time.list + " ns)";
                    if (timeTarget) {
                        // A lower bound cannot show that the target is met, since the true ratio
                        // may be higher, so the verdict is "no" whatever the number.
                        timeRow.met = time.lastIsLowerBound ? "no" : Met(measured, kGrowthTarget);
                    }
                } else {
                    timeRow.measured = "n/a (" + time.list + " ns) " + time.failure;
                }
                // Added even when the measured time is n/a, since the sets have counters of their
                // own.
                if (const std::optional<double> floor = ratio(reference)) {
                    timeRow.measured +=
                        "; std::set " + Format("%.2f", *floor) + " (" + reference.list + " ns)";
                    // The set's growth alone, added to the smallest count's time: the ratio
                    // that the cache misses of an ordered container of these names impose.
                    if (time.first) {
                        // With 500 ns at the smallest count and the sets going from 100 to 350 ns,
                        // grown is 500 + 350 - 100 = 750 and the ratio shown is 1.50.
                        const double grown = *time.first + *reference.last - *reference.first;
                        timeRow.measured +=
                            ", its misses alone " + Format("%.2f", grown / *time.first);
                    }
                }
                rows.push_back(timeRow);

                // Leaves out only the instruction row; the time row has already been added.
                if (!options.countInstructions) {
                    continue;
                }
                const Series instructions =
                    series(std::string(phase) + "_instructions_per_key", "", "%.0f");
                Row countRow{name + "instructions" + growth, "", Target(kGrowthTarget), "-"};
                if (const std::optional<double> measured = ratio(instructions)) {
                    countRow.measured = Format("%.2f", *measured) + " (" + instructions.list + ")";
                    // Instruction counts have no lower bounds, so the ratio is exact here, and
                    // every shape and order has the target.
                    countRow.met = Met(measured, kGrowthTarget);
                } else {
                    countRow.measured = "n/a (" + instructions.list + ") " + instructions.failure;
                }
                rows.push_back(countRow);
            }
        }
    }

    // Time per key of saving and loading hives, at each size.
    const std::vector<std::uint64_t> hiveCounts = HiveKeyCounts(options);
    for (const char* phase : {"save", "load"}) {
        for (const HiveShape shape : {HiveShape::Flat, HiveShape::Nested}) {
            std::string sizes;
            std::string perKey;
            std::string failure;
            for (const std::uint64_t keys : hiveCounts) {
                // One benchmark per shape and size holds the counters of both phases, so each is
                // looked up once for save and once for load.
                const Result* result = Find(HiveBenchmarkName(shape, keys));
                const std::optional<double> ns =
                    counter(result, std::string(phase) + "_ns_per_key");
                sizes += (sizes.empty() ? "" : ", ") + PowerOfTen(keys);
                perKey += (perKey.empty() ? "" : ", ") + (ns ? Format("%.0f", *ns) : "-");
                // Only the first reason is kept. Unlike the key rows above, this also reports a
                // benchmark that was not run.
                if (!ns && failure.empty()) {
                    failure = unavailable(result);
                }
            }
            Row row{
                std::string("hive ") + phase + " " + HiveShapeName(shape) + ", per key at " + sizes,
                perKey + " ns", "-", "-"};
            if (!failure.empty()) {
                row.measured += " (" + failure + ")";
            }
            rows.push_back(row);
        }
    }

    // Peak memory of the largest flat registration.
    {
        const std::vector<std::uint64_t> counts = KeyCounts(Shape::Flat, options.largestKeys);
        const Result* result = Find(KeyScalingName(Shape::Flat, Order::Sorted, counts.back()));
        const std::optional<double> peak = counter(result, "peak_bytes_per_script_byte");
        const std::optional<double> withText =
            counter(result, "peak_with_text_bytes_per_script_byte");
        // Met gives "-" when there is no peak, so the verdict needs no separate case.
        Row row{"peak memory per script byte, " + PowerOfTen(counts.back()) + " keys", "",
                Target(kPeakBytesTarget), Met(peak, kPeakBytesTarget)};
        row.measured = peak ? Format("%.2f", *peak) + " B (" + Format("%.2f", *withText) +
                                  " B with the script's text)"
                            : unavailable(result);
        rows.push_back(row);
    }

    // The Windows DLL under the runner.
    {
        // Both rows read the same result, so if the benchmark failed they show the same message.
        const Result* result = Find("DllInstructions");
        for (const auto& [label, name] :
             {std::pair{"DLL instructions, one registration", "register_instructions"},
              std::pair{"DLL instructions, one unregistration", "unregister_instructions"}}) {
            const std::optional<double> instructions = counter(result, name);
            rows.push_back(
                {label, instructions ? Count(*instructions) : unavailable(result), "-", "-"});
        }
    }

    // The starting widths are the lengths of the headings "Figure", "Measured" and "Target". The
    // last column needs none, as nothing follows it.
    std::size_t widths[3] = {6, 8, 6};
    for (const Row& row : rows) {
        widths[0] = std::max(widths[0], row.figure.size());
        widths[1] = std::max(widths[1], row.measured.size());
        widths[2] = std::max(widths[2], row.target.size());
    }
    const auto print = [&](const std::string& figure, const std::string& measured,
                           const std::string& target, const std::string& met) {
        // The * takes each width from an int argument, hence the casts from size_t, and the minus
        // sign pads on the right.
        std::fprintf(out, "%-*s  %-*s  %-*s  %s\n", static_cast<int>(widths[0]), figure.c_str(),
                     static_cast<int>(widths[1]), measured.c_str(), static_cast<int>(widths[2]),
                     target.c_str(), met.c_str());
    };
    print("Figure", "Measured", "Target", "Met");
    for (const Row& row : rows) {
        print(row.figure, row.measured, row.target, row.met);
    }
    // The rounds and time limits are filled in from the constants and options in force, so the
    // note follows them when they change.
    std::fprintf(out,
                 "Ratios are real time against real time. Per-key times are medians of %d runs' "
                 "medians in ns over rounds of at least %g s; \">\" marks a run ended after %g s, "
                 "\"-\" one not reached or failed. \"std::set\": the same names added to and "
                 "removed from plain ordered sets in the same order; \"its misses alone\": the "
                 "ratio that the set's growth in ns per key, added to the 10^3 time, would give. "
                 "Instructions per key are of one registration and one unregistration, counted "
                 "under callgrind (--count_instructions). Peak memory is the growth of the peak "
                 "resident set over the registration.\n",
                 kKeyScalingRuns, options.keyMinSeconds, options.keyTimeoutSeconds);
    std::fprintf(out,
                 "Hive times are medians over %d rounds of a save and a load into an emptied "
                 "registry; a save includes flushing the file to disk.\n",
                 kHiveRounds);
    // Pushes the table out of the stream's buffer at once, ahead of whatever the program writes
    // elsewhere next.
    std::fflush(out);
}

}  // namespace bench

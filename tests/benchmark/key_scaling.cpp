#include "tests/benchmark/key_scaling.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/testing/registry_control.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tests/benchmark/child_process.h"
#include "tests/benchmark/instruction_count.h"
#include "tests/benchmark/median.h"
#include "tests/benchmark/reference_key_sets.h"
#include "tools/common/hresult_text.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Every key name is "k" and seven digits, so that names are as long at every size.
constexpr int kNameDigits = 7;
constexpr std::uint64_t kMostKeys = 10'000'000;
// One key's values: at most 10^5.
constexpr std::uint64_t kMostValues = 100'000;
// The option that makes a run of this program one key-scaling child.
constexpr const char kChildOption[] = "--key_scaling_child=";
// The seed of the random name order.
constexpr std::uint64_t kRandomSeed = 20261226;
// The key below HKEY_CURRENT_USER that every script fills.
constexpr const WCHAR* kRootName = u"Bench";

double Seconds(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

struct Script {
    WString text;
    std::uint64_t keys = 0;     // what a registration creates below the root key
    std::uint64_t topKeys = 0;  // of those, the root key's own sub-keys (its values for Values)
    // When asked for: what a registration creates, in the script's order (a key before its
    // sub-keys).
    bool listEntries = false;
    std::vector<ScriptEntry> entries;
};

// Appends entry number (below parent) as a key or a value with a short string.
void AppendEntry(Script& script, Shape shape, std::uint32_t parent, std::uint64_t number) {
    char name[48];
    std::snprintf(name, sizeof(name), "%c%0*llu", shape == Shape::Values ? 'v' : 'k', kNameDigits,
                  static_cast<unsigned long long>(number));
    if (script.listEntries) {
        ScriptEntry entry{parent, {}};
        std::copy(name, name + entry.name.size(), entry.name.begin());
        script.entries.push_back(entry);
    }
    ++script.keys;
    if (shape == Shape::Values) {
        script.text += u"val ";
    }
    for (const char* c = name; *c != 0; ++c) {
        script.text += static_cast<WCHAR>(*c);
    }
    script.text += u" = s 'short'";
}

// The numbers 0 to count - 1 in the order's sequence; Random shuffles them with a fixed seed, so
// that every run makes the same script.
std::vector<std::uint64_t> Sequence(Order order, std::uint64_t count, std::mt19937_64& random) {
    std::vector<std::uint64_t> numbers(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        numbers[i] = order == Order::Reverse ? count - 1 - i : i;
    }
    if (order == Order::Random) {
        // Fisher-Yates with the generator's raw output, which is the same on every platform.
        for (std::uint64_t i = count; i > 1; --i) {
            std::swap(numbers[i - 1], numbers[random() % i]);
        }
    }
    return numbers;
}

// Ten keys below the entry parent numbered prefix, each with a tree levels deep below it.
void AppendTree(Script& script, Order order, std::mt19937_64& random, std::uint32_t parent,
                std::uint64_t prefix, int levels) {
    for (const std::uint64_t digit : Sequence(order, 10, random)) {
        const std::uint64_t number = prefix * 10 + digit;
        const auto self = static_cast<std::uint32_t>(script.keys);
        AppendEntry(script, Shape::Nested, parent, number);
        if (levels > 1) {
            script.text += u" {\n";
            AppendTree(script, order, random, self, number, levels - 1);
            script.text += u"}\n";
        } else {
            script.text += u'\n';
        }
    }
}

// The script of shape, order and leaves; its entries only withEntries.
Script MakeScript(Shape shape, Order order, std::uint64_t leaves, bool withEntries) {
    Script script;
    // At most 30 units a leaf (the inner keys of a tree included), reserved, so that making the
    // text needs no copies of it.
    script.text.reserve(static_cast<std::size_t>(leaves * 30 + 64));
    script.listEntries = withEntries;
    if (withEntries) {
        script.entries.reserve(static_cast<std::size_t>(leaves + leaves / 9 + 1));
    }
    script.text += u"HKCU\n{\n";
    script.text += kRootName;
    script.text += u"\n{\n";
    std::mt19937_64 random(kRandomSeed);
    if (shape == Shape::Nested) {
        int levels = 0;
        for (std::uint64_t n = leaves; n > 1; n /= 10) {
            ++levels;
        }
        AppendTree(script, order, random, ScriptEntry::kTop, 0, levels);
        script.topKeys = 10;
    } else {
        for (const std::uint64_t number : Sequence(order, leaves, random)) {
            AppendEntry(script, shape, ScriptEntry::kTop, number);
            script.text += u'\n';
        }
        script.topKeys = leaves;
    }
    script.text += u"}\n}\n";
    return script;
}

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes; 0 when it cannot be read.
std::uint64_t StatusBytes(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    std::uint64_t bytes = 0;
    char line[256];
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            bytes = std::strtoull(line + length + 1, nullptr, 10) * 1024;
            break;
        }
    }
    std::fclose(status);
    return bytes;
}

// Resets the peak resident set size to the current one; false when the kernel refuses.
bool ResetPeak() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool reset = write(fd, "5", 1) == 1;
    close(fd);
    return reset;
}

// The sub-keys of HKEY_CURRENT_USER\Bench, or its values for Shape::Values; nullopt when it is
// missing.
std::optional<DWORD> RootEntries(Shape shape) {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRootName, 0, KEY_READ, &root) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD subKeys = 0;
    DWORD values = 0;
    const LONG queried = RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subKeys, nullptr,
                                          nullptr, &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(root);
    if (queried != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return shape == Shape::Values ? values : subKeys;
}

void WriteAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            _exit(3);
        }
        written += static_cast<std::size_t>(n);
    }
}

// The child's side, a new run of this program writing to the pipe as its standard output, so
// that its heap holds nothing before the script: makes the script, registers and unregisters it
// and says what happened, one line at a time: "script <keys> <bytes>", then per round "memory
// <growth> <growth with text>" (the first round only), "register <ns>", "unregister <ns>",
// "reference_register <ns>", "reference_unregister <ns>", then "done", or "fail <what>" on a
// failure. Rounds repeat for minSeconds. Run under the instruction counter it makes one round
// and says "register_instructions <count>" and "unregister_instructions <count>" in place of
// the times, and nothing of memory or the reference.
[[noreturn]] void RunChild(Shape shape, Order order, std::uint64_t leaves, double minSeconds) {
    const auto say = [](const std::string& line) { WriteAll(STDOUT_FILENO, line + "\n"); };
    const auto fail = [&](const std::string& what) {
        say("fail " + what);
        _exit(1);
    };
    const bool counting = InstructionCounter::Counting();
    const std::uint64_t residentBeforeText = StatusBytes("VmRSS");
    const Script script = MakeScript(shape, order, leaves, false);
    say("script " + std::to_string(script.keys) + " " + std::to_string(script.text.size()));
    // The entries are made after the first registration, which measures the memory it takes.
    std::optional<ReferenceSets> reference;

    Core::CRegObject registrar;
    InstructionCounter counter;
    host::ResetRegistry();
    const Clock::time_point start = Clock::now();
    for (int round = 0;; ++round) {
        const bool measure = round == 0 && !counting && ResetPeak();
        const std::uint64_t residentBefore = measure ? StatusBytes("VmRSS") : 0;
        // Runs the script in mode and says how long it took, or how many instructions.
        const auto run = [&](BOOL registerMode) {
            const char* phase = registerMode ? "register" : "unregister";
            Core::CRegScriptParser parser(nullptr, &registrar);
            counter.Start();
            const Clock::time_point begin = Clock::now();
            const HRESULT result = parser.RunScript(script.text.c_str(), registerMode);
            const Clock::time_point end = Clock::now();
            const std::optional<std::uint64_t> instructions = counter.Stop();
            if (FAILED(result)) {
                fail(std::string(phase) +
                     "ing the script failed: " + tools::DescribeHresult(result));
            }
            if (measure && registerMode) {
                const std::uint64_t peak = StatusBytes("VmHWM");
                const auto growth = [peak](std::uint64_t from) {
                    return std::to_string(peak > from ? peak - from : 0);
                };
                say("memory " + growth(residentBefore) + " " + growth(residentBeforeText));
            }
            const std::optional<DWORD> entries = RootEntries(shape);
            if (registerMode ? entries != std::optional<DWORD>(static_cast<DWORD>(script.topKeys))
                             : entries.has_value()) {
                fail(std::string("the ") + phase + "ation left other keys than the script's");
            }
            if (!counting) {
                say(std::string(phase) + " " +
                    std::to_string(std::chrono::nanoseconds(end - begin).count()));
            } else if (instructions) {
                say(std::string(phase) + "_instructions " + std::to_string(*instructions));
            } else {
                fail("the instruction counter gave no count");
            }
        };
        run(TRUE);
        run(FALSE);
        if (counting) {
            break;
        }
        if (!reference) {
            reference.emplace(MakeScript(shape, order, leaves, true).entries);
        }
        for (const bool insert : {true, false}) {
            const Clock::time_point begin = Clock::now();
            const bool done = insert ? reference->Insert() : reference->Erase();
            const Clock::time_point end = Clock::now();
            if (!done) {
                fail("the reference sets did not take the script's names");
            }
            say(std::string(insert ? "reference_register " : "reference_unregister ") +
                std::to_string(std::chrono::nanoseconds(end - begin).count()));
        }
        if (Seconds(start, Clock::now()) >= minSeconds) {
            break;
        }
    }
    say("done");
    // The registry is left as it is: freeing it would only add to the run's time.
    _exit(0);
}

struct Phase {
    std::vector<double> nanoseconds;
    std::optional<std::uint64_t> instructions;
    bool timedOut = false;
    double atLeastNanoseconds = 0;  // when it timed out: how long it had run

    bool Finished() const { return !nanoseconds.empty() || instructions.has_value(); }
};

struct ChildReport {
    std::uint64_t keys = 0;
    std::uint64_t scriptBytes = 0;
    Phase registration;
    Phase unregistration;
    // The reference sets' insertions and removals, which follow each unregistration.
    std::vector<double> referenceRegistration;
    std::vector<double> referenceUnregistration;
    std::optional<std::uint64_t> peakGrowth;
    std::optional<std::uint64_t> peakGrowthWithText;
    bool done = false;
    std::string failure;
    double seconds = 0;
};

// Takes in one line of the child's; returns the phase that runs after it.
Phase* TakeLine(const std::string& line, ChildReport& report, Phase* running) {
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "script") {
        std::sscanf(rest.c_str(), "%" SCNu64 " %" SCNu64, &report.keys, &report.scriptBytes);
        return &report.registration;
    }
    if (word == "memory") {
        std::uint64_t growth = 0;
        std::uint64_t withText = 0;
        if (std::sscanf(rest.c_str(), "%" SCNu64 " %" SCNu64, &growth, &withText) == 2) {
            report.peakGrowth = growth;
            report.peakGrowthWithText = withText;
        }
        return running;
    }
    if (word == "register") {
        report.registration.nanoseconds.push_back(std::strtod(rest.c_str(), nullptr));
        return &report.unregistration;
    }
    if (word == "unregister") {
        report.unregistration.nanoseconds.push_back(std::strtod(rest.c_str(), nullptr));
        return &report.registration;
    }
    if (word == "register_instructions" || word == "unregister_instructions") {
        Phase& phase =
            word == "register_instructions" ? report.registration : report.unregistration;
        phase.instructions = std::strtoull(rest.c_str(), nullptr, 10);
        return &report.unregistration;
    }
    if (word == "reference_register" || word == "reference_unregister") {
        (word == "reference_register" ? report.referenceRegistration
                                      : report.referenceUnregistration)
            .push_back(std::strtod(rest.c_str(), nullptr));
        return running;
    }
    if (word == "done") {
        report.done = true;
    } else if (word == "fail") {
        report.failure = rest;
    }
    return running;
}

// How a child measures: the time of its rounds, or the instructions of one round.
enum class Measure { Time, Instructions };

ChildReport RunInChild(Shape shape, Order order, std::uint64_t leaves, Measure measure,
                       const Options& options) {
    ChildReport report;
    const std::string request = std::string(kChildOption) + ShapeName(shape) + "/" +
                                OrderName(order) + "/" + std::to_string(leaves) + "/" +
                                std::to_string(options.keyMinSeconds);
    std::error_code error;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    std::vector<std::string> command = {program, request};
    std::optional<CounterFolder> counterFolder;
    if (measure == Measure::Instructions) {
        counterFolder.emplace();
        if (counterFolder->OutputBase().empty()) {
            report.failure = "no folder for the instruction counter";
            return report;
        }
        command = CountingCommand(counterFolder->OutputBase(), program, {request});
    }
    const double budget =
        measure == Measure::Instructions ? options.countTimeoutSeconds : options.keyTimeoutSeconds;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget));
    Phase* running = &report.registration;
    Clock::time_point runningSince = start;
    std::string pending;
    const ChildRun run = RunChildProcess(std::move(command), deadline, [&](std::string_view piece) {
        pending.append(piece);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            running = TakeLine(pending.substr(0, end), report, running);
            pending.erase(0, end + 1);
            runningSince = Clock::now();
        }
    });
    if (!run.failure.empty()) {
        report.failure = run.failure;
    }
    if (!run.started) {
        return report;
    }
    report.seconds = Seconds(start, Clock::now());
    if (run.timedOut) {
        // Only a phase that never finished counts as timed out; the rounds before stand.
        if (!running->Finished()) {
            running->timedOut = true;
            running->atLeastNanoseconds =
                std::chrono::duration<double, std::nano>(deadline - runningSince).count();
        }
    } else if (report.failure.empty() && !report.done) {
        report.failure = "the child ended without finishing, status " + std::to_string(run.status);
    }
    return report;
}

// True when report ends its key count's runs: it failed or timed out, which decides the figures;
// more runs would only take longer.
bool EndsRuns(const ChildReport& report) {
    return !report.failure.empty() || report.registration.timedOut ||
           report.unregistration.timedOut;
}

// The runs of one shape and order: the timed runs of each key count, and the counted one.
struct Series {
    std::map<std::uint64_t, std::vector<ChildReport>> timed;
    std::map<std::uint64_t, ChildReport> counted;
};

// The runs of every key count of shape and order up to options.largestKeys, by key count. The
// timed runs are made in turns, the first run of each count from the smallest, then the second of
// each, and so on, so that the runs of every count spread over the same stretch of time, and a
// stretch in which other work slows a shared machine weighs on the small counts as on the large
// ones. With options.countInstructions one counted run of each count follows: its count does not
// depend on the machine. Made when first asked for.
const Series& SeriesRuns(Shape shape, Order order, const Options& options) {
    static std::map<std::pair<Shape, Order>, Series> series;
    Series& runs = series[{shape, order}];
    if (runs.timed.empty()) {
        const std::vector<std::uint64_t> counts = KeyCounts(shape, options.largestKeys);
        for (int run = 0; run < kKeyScalingRuns; ++run) {
            for (const std::uint64_t keys : counts) {
                std::vector<ChildReport>& reports = runs.timed[keys];
                if (reports.empty() || !EndsRuns(reports.back())) {
                    reports.push_back(RunInChild(shape, order, keys, Measure::Time, options));
                }
            }
        }
        for (const std::uint64_t keys : counts) {
            if (options.countInstructions) {
                runs.counted[keys] = RunInChild(shape, order, keys, Measure::Instructions, options);
            }
        }
    }
    return runs;
}

// The median of the runs' medians of phase, or why there is none: a run that timed out makes the
// phase time out, with the longest lower bound.
void ReportPhase(benchmark::State& state, const std::string& name,
                 const std::vector<const Phase*>& runs, std::uint64_t keys) {
    const double perKey = 1.0 / static_cast<double>(std::max<std::uint64_t>(keys, 1));
    std::vector<double> medians;
    double atLeast = 0;
    bool timedOut = false;
    for (const Phase* phase : runs) {
        if (phase->timedOut) {
            timedOut = true;
            atLeast = std::max(atLeast, phase->atLeastNanoseconds);
        } else if (!phase->nanoseconds.empty()) {
            medians.push_back(Median(phase->nanoseconds));
        }
    }
    if (timedOut) {
        state.counters[name + "_timed_out"] = 1;
        state.counters[name + "_ns_per_key_at_least"] = atLeast * perKey;
    } else if (!medians.empty()) {
        state.counters[name + "_ns_per_key"] = Median(medians) * perKey;
    }
}

void KeyScaling(benchmark::State& state, Shape shape, Order order, std::uint64_t leaves,
                Options options) {
    std::vector<ChildReport> reports;
    std::optional<ChildReport> counted;
    for (auto _ : state) {
        const Series& runs = SeriesRuns(shape, order, options);
        const auto found = runs.timed.find(leaves);
        reports = found != runs.timed.end() ? found->second : std::vector<ChildReport>();
        double seconds = 0;
        for (const ChildReport& report : reports) {
            seconds += report.seconds;
        }
        if (const auto count = runs.counted.find(leaves); count != runs.counted.end()) {
            counted = count->second;
        }
        state.SetIterationTime(seconds);
    }
    if (reports.empty()) {
        Fail(state, "no run of this key count: it lies above the largest");
        return;
    }
    for (const ChildReport& report : reports) {
        if (!report.failure.empty()) {
            Fail(state, report.failure);
            return;
        }
    }
    if (counted && !counted->failure.empty()) {
        Fail(state, "counting instructions: " + counted->failure);
        return;
    }
    // Every run makes the same script and measures its peak memory the same way: the first
    // run's figures stand for all.
    const ChildReport& first = reports.front();
    state.counters["keys"] = static_cast<double>(first.keys);
    state.counters["script_bytes"] = static_cast<double>(first.scriptBytes);
    std::vector<const Phase*> registrations;
    std::vector<const Phase*> unregistrations;
    std::vector<double> referenceRegistrations;
    std::vector<double> referenceUnregistrations;
    std::size_t rounds = 0;
    for (const ChildReport& report : reports) {
        registrations.push_back(&report.registration);
        unregistrations.push_back(&report.unregistration);
        rounds += report.unregistration.nanoseconds.size();
        if (!report.referenceRegistration.empty()) {
            referenceRegistrations.push_back(Median(report.referenceRegistration));
        }
        if (!report.referenceUnregistration.empty()) {
            referenceUnregistrations.push_back(Median(report.referenceUnregistration));
        }
    }
    state.counters["rounds"] = static_cast<double>(rounds);
    ReportPhase(state, "register", registrations, first.keys);
    ReportPhase(state, "unregister", unregistrations, first.keys);
    const double perKey = 1.0 / static_cast<double>(std::max<std::uint64_t>(first.keys, 1));
    if (!referenceRegistrations.empty()) {
        state.counters["reference_register_ns_per_key"] = Median(referenceRegistrations) * perKey;
    }
    if (!referenceUnregistrations.empty()) {
        state.counters["reference_unregister_ns_per_key"] =
            Median(referenceUnregistrations) * perKey;
    }
    if (counted) {
        for (const auto& [name, phase] : {std::pair{"register", &counted->registration},
                                          std::pair{"unregister", &counted->unregistration}}) {
            if (phase->instructions) {
                state.counters[std::string(name) + "_instructions_per_key"] =
                    static_cast<double>(*phase->instructions) * perKey;
            } else if (phase->timedOut) {
                state.counters[std::string(name) + "_instructions_timed_out"] = 1;
            }
        }
    }
    if (first.peakGrowth && first.scriptBytes != 0) {
        const double bytes = static_cast<double>(first.scriptBytes);
        state.counters["peak_bytes_per_script_byte"] =
            static_cast<double>(*first.peakGrowth) / bytes;
        state.counters["peak_with_text_bytes_per_script_byte"] =
            static_cast<double>(*first.peakGrowthWithText) / bytes;
    }
}

}  // namespace

bool IsKeyScalingChild(int argc, char** argv) {
    return argc == 2 && std::strncmp(argv[1], kChildOption, std::strlen(kChildOption)) == 0;
}

int RunKeyScalingChild(char** argv) {
    const std::string request = argv[1] + std::strlen(kChildOption);
    char shape[16] = {};
    char order[16] = {};
    std::uint64_t leaves = 0;
    double minSeconds = 0;
    if (std::sscanf(request.c_str(), "%15[a-z]/%15[a-z]/%" SCNu64 "/%lf", shape, order, &leaves,
                    &minSeconds) != 4) {
        std::fprintf(stderr, "engine_benchmark: bad %s\n", argv[1]);
        return 2;
    }
    const auto shapeNamed = [&](Shape candidate) {
        return std::strcmp(shape, ShapeName(candidate)) == 0;
    };
    const auto orderNamed = [&](Order candidate) {
        return std::strcmp(order, OrderName(candidate)) == 0;
    };
    RunChild(shapeNamed(Shape::Flat)     ? Shape::Flat
             : shapeNamed(Shape::Nested) ? Shape::Nested
                                         : Shape::Values,
             orderNamed(Order::Sorted)    ? Order::Sorted
             : orderNamed(Order::Reverse) ? Order::Reverse
                                          : Order::Random,
             leaves, minSeconds);
}

const char* ShapeName(Shape shape) {
    switch (shape) {
        case Shape::Flat:
            return "flat";
        case Shape::Nested:
            return "nested";
        case Shape::Values:
            return "values";
    }
    return "?";
}

const char* OrderName(Order order) {
    switch (order) {
        case Order::Sorted:
            return "sorted";
        case Order::Reverse:
            return "reverse";
        case Order::Random:
            return "random";
    }
    return "?";
}

std::vector<std::uint64_t> KeyCounts(Shape shape, std::uint64_t largest) {
    const std::uint64_t most = shape == Shape::Values ? kMostValues : kMostKeys;
    std::vector<std::uint64_t> counts;
    for (std::uint64_t keys = 1000; keys <= std::min(largest, most); keys *= 10) {
        counts.push_back(keys);
    }
    return counts;
}

std::string KeyScalingName(Shape shape, Order order, std::uint64_t keys) {
    return std::string("KeyScaling/") + ShapeName(shape) + "/" + OrderName(order) + "/" +
           std::to_string(keys);
}

void RegisterKeyScalingBenchmarks(const Options& options) {
    for (const std::uint64_t keys : KeyCounts(Shape::Flat, options.largestKeys)) {
        for (const Shape shape : kShapes) {
            for (const Order order : kOrders) {
                if (keys > KeyCounts(shape, options.largestKeys).back()) {
                    continue;
                }
                benchmark::RegisterBenchmark(KeyScalingName(shape, order, keys).c_str(), KeyScaling,
                                             shape, order, keys, options)
                    ->UseManualTime()
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

}  // namespace bench

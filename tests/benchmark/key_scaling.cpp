#include "tests/benchmark/key_scaling.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <utility>

#include "platform/testing/registry_control.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tests/benchmark/median.h"
#include "tools/common/hresult_text.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Every key name is "k" and seven digits, so that names are as long at every size.
constexpr int kNameDigits = 7;
constexpr std::uint64_t kMostKeys = 10'000'000;
// The option that makes a run of this program one key-scaling child.
constexpr const char kChildOption[] = "--key_scaling_child=";
// The key below HKEY_CURRENT_USER that every script fills.
constexpr const WCHAR* kRootName = u"Bench";

double Seconds(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

struct Script {
    WString text;
    std::uint64_t keys = 0;     // what a registration creates below the root key
    std::uint64_t topKeys = 0;  // of those, the root key's own sub-keys
};

void AppendKey(WString& text, std::uint64_t number) {
    char name[48];
    std::snprintf(name, sizeof(name), "k%0*llu = s 'short'", kNameDigits,
                  static_cast<unsigned long long>(number));
    for (const char* c = name; *c != 0; ++c) {
        text += static_cast<WCHAR>(*c);
    }
}

// The digits 0 to 9 in the order's direction.
int Digit(Order order, int index) {
    return order == Order::Sorted ? index : 9 - index;
}

// Ten keys below a parent numbered prefix, each with a tree levels deep below it.
void AppendTree(Script& script, Order order, std::uint64_t prefix, int levels) {
    for (int index = 0; index < 10; ++index) {
        const std::uint64_t number = prefix * 10 + static_cast<std::uint64_t>(Digit(order, index));
        AppendKey(script.text, number);
        ++script.keys;
        if (levels > 1) {
            script.text += u" {\n";
            AppendTree(script, order, number, levels - 1);
            script.text += u"}\n";
        } else {
            script.text += u'\n';
        }
    }
}

Script MakeScript(Shape shape, Order order, std::uint64_t leaves) {
    Script script;
    // At most 30 units a leaf (the inner keys of a tree included), reserved, so that making the
    // text needs no copies of it.
    script.text.reserve(static_cast<std::size_t>(leaves * 30 + 64));
    script.text += u"HKCU\n{\n";
    script.text += kRootName;
    script.text += u"\n{\n";
    if (shape == Shape::Flat) {
        for (std::uint64_t i = 0; i < leaves; ++i) {
            AppendKey(script.text, order == Order::Sorted ? i : leaves - 1 - i);
            script.text += u'\n';
        }
        script.keys = leaves;
        script.topKeys = leaves;
    } else {
        int levels = 0;
        for (std::uint64_t n = leaves; n > 1; n /= 10) {
            ++levels;
        }
        AppendTree(script, order, 0, levels);
        script.topKeys = 10;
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

// The sub-keys of HKEY_CURRENT_USER\Bench, or nullopt when it is missing.
std::optional<DWORD> RootSubKeys() {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRootName, 0, KEY_READ, &root) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD subKeys = 0;
    const LONG queried = RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subKeys, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(root);
    return queried == ERROR_SUCCESS ? std::optional<DWORD>(subKeys) : std::nullopt;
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
// that its heap holds nothing before the script: makes the script, registers and unregisters it in
// rounds and says what happened, one line at a time: "script <keys> <bytes>", "memory <growth>
// <growth with text>", "register <ns>", "unregister <ns>", then "done", or "fail <what>" on a
// failure.
[[noreturn]] void RunChild(Shape shape, Order order, std::uint64_t leaves, double minSeconds) {
    const auto say = [](const std::string& line) { WriteAll(STDOUT_FILENO, line + "\n"); };
    const auto fail = [&](const std::string& what) {
        say("fail " + what);
        _exit(1);
    };
    const std::uint64_t residentBeforeText = StatusBytes("VmRSS");
    const Script script = MakeScript(shape, order, leaves);
    say("script " + std::to_string(script.keys) + " " + std::to_string(script.text.size()));

    Core::CRegObject registrar;
    host::ResetRegistry();
    const Clock::time_point start = Clock::now();
    for (int round = 0;; ++round) {
        const bool measure = round == 0 && ResetPeak();
        const std::uint64_t residentBefore = measure ? StatusBytes("VmRSS") : 0;
        {
            Core::CRegScriptParser parser(nullptr, &registrar);
            const Clock::time_point begin = Clock::now();
            const HRESULT result = parser.RunScript(script.text.c_str(), TRUE);
            const Clock::time_point end = Clock::now();
            if (FAILED(result)) {
                fail("registering the script failed: " + tools::DescribeHresult(result));
            }
            if (measure) {
                const std::uint64_t peak = StatusBytes("VmHWM");
                const auto growth = [peak](std::uint64_t from) {
                    return std::to_string(peak > from ? peak - from : 0);
                };
                say("memory " + growth(residentBefore) + " " + growth(residentBeforeText));
            }
            if (RootSubKeys() != std::optional<DWORD>(static_cast<DWORD>(script.topKeys))) {
                fail("the registration did not create the script's keys");
            }
            say("register " + std::to_string(std::chrono::nanoseconds(end - begin).count()));
        }
        {
            Core::CRegScriptParser parser(nullptr, &registrar);
            const Clock::time_point begin = Clock::now();
            const HRESULT result = parser.RunScript(script.text.c_str(), FALSE);
            const Clock::time_point end = Clock::now();
            if (FAILED(result)) {
                fail("unregistering the script failed: " + tools::DescribeHresult(result));
            }
            if (RootSubKeys()) {
                fail("the unregistration left the script's keys");
            }
            say("unregister " + std::to_string(std::chrono::nanoseconds(end - begin).count()));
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
    bool timedOut = false;
    double atLeastNanoseconds = 0;  // when it timed out: how long it had run
};

struct ChildReport {
    std::uint64_t keys = 0;
    std::uint64_t scriptBytes = 0;
    Phase registration;
    Phase unregistration;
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
    if (word == "done") {
        report.done = true;
    } else if (word == "fail") {
        report.failure = rest;
    }
    return running;
}

ChildReport RunInChild(Shape shape, Order order, std::uint64_t leaves, const Options& options) {
    ChildReport report;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        report.failure = "no pipe to a child";
        return report;
    }
    // What the parent has buffered must not be written twice.
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        report.failure = "no child process";
        return report;
    }
    if (child == 0) {
        if (dup2(pipeEnds[1], STDOUT_FILENO) < 0) {
            _exit(126);
        }
        const std::string request = std::string(kChildOption) + ShapeName(shape) + "/" +
                                    OrderName(order) + "/" + std::to_string(leaves) + "/" +
                                    std::to_string(options.keyMinSeconds);
        execl("/proc/self/exe", "engine_benchmark", request.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeEnds[1]);

    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(options.keyTimeoutSeconds));
    Phase* running = &report.registration;
    Clock::time_point runningSince = start;
    std::string pending;
    bool timedOut = false;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        pollfd readable{pipeEnds[0], POLLIN, 0};
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const int ready = poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            report.failure = "waiting for the child failed";
            break;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(pipeEnds[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            running = TakeLine(pending.substr(0, end), report, running);
            pending.erase(0, end + 1);
            runningSince = Clock::now();
        }
    }
    if (timedOut) {
        kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    close(pipeEnds[0]);
    report.seconds = Seconds(start, Clock::now());
    if (timedOut) {
        // Only a phase that never finished counts as timed out; the rounds before stand.
        if (running->nanoseconds.empty()) {
            running->timedOut = true;
            running->atLeastNanoseconds =
                std::chrono::duration<double, std::nano>(deadline - runningSince).count();
        }
    } else if (report.failure.empty() && !report.done) {
        report.failure = "the child ended without finishing, status " + std::to_string(status);
    }
    return report;
}

// True when report ends its key count's runs: it failed or timed out, which decides the figures;
// more runs would only take longer.
bool EndsRuns(const ChildReport& report) {
    return !report.failure.empty() || report.registration.timedOut ||
           report.unregistration.timedOut;
}

// The runs of every key count of shape and order up to options.largestKeys, by key count. They
// are made in turns, the first run of each count from the smallest, then the second of each, and
// so on, so that the runs of every count spread over the same stretch of time, and a stretch in
// which other work slows a shared machine weighs on the small counts as on the large ones. Made
// when first asked for.
const std::map<std::uint64_t, std::vector<ChildReport>>& SeriesRuns(Shape shape, Order order,
                                                                    const Options& options) {
    static std::map<std::pair<Shape, Order>, std::map<std::uint64_t, std::vector<ChildReport>>>
        series;
    auto& runs = series[{shape, order}];
    if (runs.empty()) {
        const std::vector<std::uint64_t> counts = KeyCounts(options.largestKeys);
        for (int run = 0; run < kKeyScalingRuns; ++run) {
            for (const std::uint64_t keys : counts) {
                std::vector<ChildReport>& reports = runs[keys];
                if (reports.empty() || !EndsRuns(reports.back())) {
                    reports.push_back(RunInChild(shape, order, keys, options));
                }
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
    for (auto _ : state) {
        const auto& runs = SeriesRuns(shape, order, options);
        const auto found = runs.find(leaves);
        reports = found != runs.end() ? found->second : std::vector<ChildReport>();
        double seconds = 0;
        for (const ChildReport& report : reports) {
            seconds += report.seconds;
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
    // Every run makes the same script and measures its peak memory the same way: the first
    // run's figures stand for all.
    const ChildReport& first = reports.front();
    state.counters["keys"] = static_cast<double>(first.keys);
    state.counters["script_bytes"] = static_cast<double>(first.scriptBytes);
    std::vector<const Phase*> registrations;
    std::vector<const Phase*> unregistrations;
    std::size_t rounds = 0;
    for (const ChildReport& report : reports) {
        registrations.push_back(&report.registration);
        unregistrations.push_back(&report.unregistration);
        rounds += report.unregistration.nanoseconds.size();
    }
    state.counters["rounds"] = static_cast<double>(rounds);
    ReportPhase(state, "register", registrations, first.keys);
    ReportPhase(state, "unregister", unregistrations, first.keys);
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
    RunChild(std::strcmp(shape, "flat") == 0 ? Shape::Flat : Shape::Nested,
             std::strcmp(order, "sorted") == 0 ? Order::Sorted : Order::Reverse, leaves,
             minSeconds);
}

const char* ShapeName(Shape shape) {
    return shape == Shape::Flat ? "flat" : "nested";
}

const char* OrderName(Order order) {
    return order == Order::Sorted ? "sorted" : "reverse";
}

std::vector<std::uint64_t> KeyCounts(std::uint64_t largest) {
    std::vector<std::uint64_t> counts;
    for (std::uint64_t keys = 1000; keys <= std::min(largest, kMostKeys); keys *= 10) {
        counts.push_back(keys);
    }
    return counts;
}

std::string KeyScalingName(Shape shape, Order order, std::uint64_t keys) {
    return std::string("KeyScaling/") + ShapeName(shape) + "/" + OrderName(order) + "/" +
           std::to_string(keys);
}

void RegisterKeyScalingBenchmarks(const Options& options) {
    for (const std::uint64_t keys : KeyCounts(options.largestKeys)) {
        for (const Shape shape : {Shape::Flat, Shape::Nested}) {
            for (const Order order : {Order::Sorted, Order::Reverse}) {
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

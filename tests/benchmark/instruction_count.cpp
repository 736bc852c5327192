/*
 * Runs the benchmark program a second time under callgrind and reads back how many instructions a
 * chosen stretch of it took. In the parent, RunCounted makes a CounterFolder, builds the command
 * and collects the child's output until the deadline. In the child, InstructionCounter finds the
 * output path in its environment, switches collection on and off around the stretch, and reads the
 * dump each Stop causes. The environment variable ties both sides together: without it, or outside
 * valgrind, Start does nothing and Stop returns no count.
 */
#include "tests/benchmark/instruction_count.h"

#include <sys/wait.h>
#include <unistd.h>

#ifdef TARVON_HAVE_CALLGRIND_H
#include <valgrind/callgrind.h>
#else
// Without callgrind's header nothing is counted.
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS
#endif

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "tests/benchmark/child_process.h"

namespace bench {

namespace {

// The environment variable that tells the counted program where callgrind writes.
constexpr const char kOutputVariable[] = "ENGINE_BENCHMARK_CALLGRIND_OUT";

// The "summary:" line of a callgrind dump: the instructions it counted.
std::optional<std::uint64_t> DumpedInstructions(const std::string& file) {
    std::FILE* dump = std::fopen(file.c_str(), "r");
    if (dump == nullptr) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> instructions;
    char line[512];
    while (std::fgets(line, sizeof(line), dump) != nullptr) {
        std::uint64_t count = 0;
        // The result is 1 only when the literal text matched and a number followed, so other lines
        // of the dump are passed over. A dump without such a line gives nullopt, not 0.
        if (std::sscanf(line, "summary: %" SCNu64, &count) == 1) {
            instructions = count;
            break;
        }
    }
    std::fclose(dump);
    return instructions;
}

}  // namespace

bool InstructionCountingAvailable() {
#ifndef TARVON_HAVE_CALLGRIND_H
    return false;
#else
    const char* path = std::getenv("PATH");
    // Takes one PATH entry per turn and skips empty ones: "/usr/bin::/bin" yields "/usr/bin", ""
    // and "/bin". An unset PATH ends the loop at once.
    for (std::string rest = path != nullptr ? path : ""; !rest.empty();) {
        const std::size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!folder.empty() && access((folder + "/valgrind").c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
#endif
}

CounterFolder::CounterFolder() {
    // A writable array, because mkdtemp replaces the X's in place. When it fails both members stay
    // empty, which callers test through OutputBase.
    char pattern[] = "/tmp/engine_benchmark_count.XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
        m_path = pattern;
        m_outputBase = m_path + "/callgrind.out";
    }
}

CounterFolder::~CounterFolder() {
    if (!m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

std::vector<std::string> CountingCommand(const std::string& outputBase, const std::string& program,
                                         const std::vector<std::string>& arguments) {
    // Nothing is counted until the program asks, and its code is instrumented only from then on,
    // which keeps what it does before (making its input) fast.
    std::vector<std::string> command = {"env",
                                        std::string(kOutputVariable) + "=" + outputBase,
                                        "valgrind",
                                        "--tool=callgrind",
                                        "--quiet",
                                        "--instr-atstart=no",
                                        "--collect-atstart=no",
                                        "--callgrind-out-file=" + outputBase,
                                        program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

bool InstructionCounter::Counting() {
    // Both are needed: Stop builds the dump's name from the variable without testing it for null
    // again.
    return RUNNING_ON_VALGRIND != 0 && std::getenv(kOutputVariable) != nullptr;
}

void InstructionCounter::Start() {
    if (!m_counting) {
        return;
    }
    // Instrumentation stays on once started, so it is switched on before the first stretch only.
    if (m_dumps == 0) {
        CALLGRIND_START_INSTRUMENTATION;
    }
    // This flips a state that starts as off, so Start and Stop must alternate; a second Start in a
    // row would switch collection off.
    CALLGRIND_TOGGLE_COLLECT;
}

std::optional<std::uint64_t> InstructionCounter::Stop() {
    if (!m_counting) {
        return std::nullopt;
    }
    // Collection ends before the dump is asked for, which keeps the dump and the reading of it out
    // of the count.
    CALLGRIND_TOGGLE_COLLECT;
    // A dump writes what was counted since the one before to a file of its own, numbered from 1.
    CALLGRIND_DUMP_STATS;
    // The counter must keep step with callgrind's numbering: the first Stop reads the file ending
    // in ".1", the second the one ending in ".2".
    const std::string file =
        std::string(std::getenv(kOutputVariable)) + "." + std::to_string(++m_dumps);
    std::optional<std::uint64_t> instructions = DumpedInstructions(file);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return instructions;
}

bool RunCounted(const std::vector<std::string>& arguments, double timeoutSeconds,
                std::string& output, std::string& error) {
    output.clear();
    const CounterFolder folder;
    std::error_code failed;
    // Resolved here, because in the started command the same link would name env or valgrind
    // instead of this program.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", failed).string();
    if (folder.OutputBase().empty() || failed) {
        error = "no folder for the instruction counter";
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    const ChildRun run =
        RunChildProcess(CountingCommand(folder.OutputBase(), program, arguments), deadline,
                        [&](std::string_view piece) { output.append(piece); });
    if (!run.failure.empty()) {
        error = "the counted run: " + run.failure;
        return false;
    }
    if (run.timedOut) {
        error = "the counted run took more than " + std::to_string(timeoutSeconds) + " s";
        return false;
    }
    // Looked at last, after a failed start and a timeout are ruled out. A child killed by a signal
    // fails too, and the message shows the raw wait status, in which exit code 1 reads 256.
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        error = "the counted run failed, status " + std::to_string(run.status);
        return false;
    }
    return true;
}

}  // namespace bench

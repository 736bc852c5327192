#include "tests/benchmark/instruction_count.h"

#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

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
    const char* path = std::getenv("PATH");
    for (std::string rest = path != nullptr ? path : ""; !rest.empty();) {
        const std::size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!folder.empty() && access((folder + "/valgrind").c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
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
    return RUNNING_ON_VALGRIND != 0 && std::getenv(kOutputVariable) != nullptr;
}

void InstructionCounter::Start() {
    if (!Counting()) {
        return;
    }
    if (m_dumps == 0) {
        CALLGRIND_START_INSTRUMENTATION;
    }
    CALLGRIND_TOGGLE_COLLECT;
}

std::optional<std::uint64_t> InstructionCounter::Stop() {
    if (!Counting()) {
        return std::nullopt;
    }
    CALLGRIND_TOGGLE_COLLECT;
    // A dump writes what was counted since the one before to a file of its own, numbered from 1.
    CALLGRIND_DUMP_STATS;
    const std::string file =
        std::string(std::getenv(kOutputVariable)) + "." + std::to_string(++m_dumps);
    std::optional<std::uint64_t> instructions = DumpedInstructions(file);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return instructions;
}

}  // namespace bench

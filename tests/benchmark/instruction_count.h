// Instruction counts of stretches of the benchmark's own code, taken by running the program
// under callgrind, which counts every instruction the program executes and so gives the same count
// on every run of the same build, however busy the machine is (the processor's own counters are
// not at hand in every machine this runs on). A program run through CountingCommand counts only
// between Start and Stop of an InstructionCounter; run without it, the counter counts nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// True when callgrind can be run here.
bool InstructionCountingAvailable();

// A scratch folder for callgrind's files, removed with everything in it.
class CounterFolder {
public:
    CounterFolder();
    ~CounterFolder();
    CounterFolder(const CounterFolder&) = delete;
    CounterFolder& operator=(const CounterFolder&) = delete;

    // Where in the folder callgrind writes; empty when the folder could not be made.
    const std::string& OutputBase() const { return m_outputBase; }

private:
    std::string m_path;
    std::string m_outputBase;
};

// The command that runs program with arguments under callgrind, its counts written to files
// whose names begin with outputBase; the counted program finds outputBase in its environment.
std::vector<std::string> CountingCommand(const std::string& outputBase, const std::string& program,
                                         const std::vector<std::string>& arguments);

// Runs this program with arguments through CountingCommand and takes its standard output; false
// with error set when it could not be run, exited non-zero (output then holds what it said) or
// overran timeoutSeconds.
bool RunCounted(const std::vector<std::string>& arguments, double timeoutSeconds,
                std::string& output, std::string& error);

// Counts the instructions between Start and Stop, in a program run through CountingCommand.
// One at a time per process.
class InstructionCounter {
public:
    // True when this program runs under callgrind started by CountingCommand.
    static bool Counting();

    void Start();
    // The instructions since Start, or nothing when not counting or the count cannot be read.
    std::optional<std::uint64_t> Stop();

private:
    // Asked once, so that between Start and Stop nothing of the counter's own runs.
    const bool m_counting = Counting();
    int m_dumps = 0;
};

}  // namespace bench

// Runs a child of the benchmark, a counted run or one key-scaling measurement, with its standard
// output read through a pipe and a deadline past which it is killed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// How a child run ended.
struct ChildRun {
    // False when no child could be started (failure then says why).
    bool started = false;
    // Set when the child could not be started or its output could not be waited for.
    std::string failure;
    // True when the child was killed at the deadline.
    bool timedOut = false;
    // The child's status as waitpid gives it.
    int status = 0;
};

// Runs command (command[0] found on PATH) with its standard output on a pipe and hands each piece
// it writes to onOutput, until it closes its output or deadline passes, when it is killed; the
// child is always reaped. A child that cannot run its program writes "fail cannot run ..." and
// exits 127.
ChildRun RunChildProcess(std::vector<std::string> command,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<void(std::string_view)>& onOutput);

}  // namespace bench

/*
 * Forks a child that writes into a pipe, while the parent alternates poll and read until end of
 * file, an error or the deadline. Each break from that loop leads to the same end: a kill if the
 * deadline passed, then waitpid, then the close of the read end.
 */
#include "tests/benchmark/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace bench {

ChildRun RunChildProcess(std::vector<std::string> command,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<void(std::string_view)>& onOutput) {
    using Clock = std::chrono::steady_clock;
    ChildRun run;
    std::vector<char*> arguments;
    for (std::string& argument : command) {
        arguments.push_back(argument.data());
    }
    arguments.push_back(nullptr);
    int pipeEnds[2];
    // O_CLOEXEC closes both pipe ends at exec; the copy dup2 makes on standard output lacks the
    // flag and stays open.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        run.failure = "no pipe to a child";
        return run;
    }
    // What the parent has buffered must not be written twice.
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = fork();
    if (child < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        run.failure = "no child process";
        return run;
    }
    if (child == 0) {
        if (dup2(pipeEnds[1], STDOUT_FILENO) < 0) {
            _exit(126);
        }
        execvp(arguments[0], arguments.data());
        const std::string failure =
            std::string("fail cannot run ") + arguments[0] + ": " + std::strerror(errno) + "\n";
        (void)!write(STDOUT_FILENO, failure.data(), failure.size());
        // _exit skips the exit handlers and stream flushes the child inherited from the parent.
        _exit(127);
    }
    run.started = true;
    // While the parent held a write end, read would never report end of file.
    close(pipeEnds[1]);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            run.timedOut = true;
            break;
        }
        pollfd readable{pipeEnds[0], POLLIN, 0};
        // Rounded up: 0.4 ms left gives a wait of 1, where truncation would give 0 and a busy
        // loop.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const int ready = poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            run.failure = "waiting for the child failed";
            break;
        }
        // A timeout or an interrupted wait goes back to the deadline check.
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
        onOutput(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    if (run.timedOut) {
        kill(child, SIGKILL);
    }
    while (waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
    }
    close(pipeEnds[0]);
    return run;
}

}  // namespace bench

// Running a program of this project as a user would, and a scratch directory for its files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testing_support {

// A directory of its own below the system's temporary directory, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvon-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_path = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

    // Writes bytes to name in the directory and returns its path.
    std::filesystem::path Write(const std::string& name, std::string_view bytes) const {
        const std::filesystem::path path = m_path / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    std::filesystem::path m_path;
};

struct ProgramResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Where and with what environment a program runs; by default as the test itself.
struct RunOptions {
    std::filesystem::path workingDirectory;
    // "NAME=VALUE" entries that replace or extend the test's environment; "NAME=" alone removes
    // NAME.
    std::vector<std::string> environment;
    // When the test runs as root, run the program as the user nobody instead (through setpriv),
    // so that file permissions bind it as they bind an ordinary user; root passes them all.
    bool unprivileged = false;
};

// Options that run a program as an ordinary user (RunOptions::unprivileged).
inline RunOptions Unprivileged() {
    RunOptions options;
    options.unprivileged = true;
    return options;
}

// While it lives, a directory that anyone may read and enter but no one write (mode 0555); then
// its owner's alone again (0700, as a ScratchDirectory is made).
class ReadOnlyDirectory {
public:
    explicit ReadOnlyDirectory(std::filesystem::path path) : m_path(std::move(path)) {
        ::chmod(m_path.c_str(), 0555);
    }
    ~ReadOnlyDirectory() { ::chmod(m_path.c_str(), 0700); }
    ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
    ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

private:
    std::filesystem::path m_path;
};

// True when programs run with RunOptions::unprivileged are checked against file permissions.
inline bool CanRunUnprivileged() {
    return ::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) == 0;
}

// Starts program with arguments, its standard output and error going to files in capture.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const RunOptions& options, const std::filesystem::path& capture) {
    const std::string outPath = (capture / "out").string();
    const std::string errPath = (capture / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }

    std::vector<std::string> words;
    if (options.unprivileged && ::geteuid() == 0) {
        words = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    for (const std::string& change : options.environment) {
        const std::string prefix = change.substr(0, change.find('=') + 1);
        std::erase_if(environment,
                      [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
        if (change.size() > prefix.size()) {
            environment.push_back(change);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t child = -1;
    if (posix_spawn(&child, words[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        child = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// The exit status of a started program, or -1 when it did not exit normally.
inline int WaitForProgram(pid_t child) {
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs program with arguments to its end, its standard output and error captured.
inline ProgramResult RunProgram(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const RunOptions& options = {}) {
    ScratchDirectory capture;
    ProgramResult result;
    result.exitStatus = WaitForProgram(StartProgram(program, arguments, options, capture.Path()));
    result.out = ReadWholeFile(capture.Path() / "out");
    result.err = ReadWholeFile(capture.Path() / "err");
    return result;
}

}  // namespace testing_support

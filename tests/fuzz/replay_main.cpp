// The replay driver: runs one fuzz target's entry function on every file below the directories
// named on the command line, so that the normal test builds check every seed and every saved
// reproducer without libFuzzer. The first directory (the seed corpus) must hold at least one file;
// the others (reproducers) may be missing or empty. A fault aborts the run as it does under
// libFuzzer; the driver itself fails only on a file it cannot read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/fuzz/fuzz_target.h"

namespace fs = std::filesystem;

namespace {

// The regular files below directory, sorted so that runs are repeatable.
std::vector<fs::path> FilesBelow(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        return files;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Feeds the file to the target from a heap block of exactly its size, so that a read past the
// input's end is caught by AddressSanitizer in the host-asan build.
bool Replay(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(stream),
                                  std::istreambuf_iterator<char>()};
    if (!stream.eof() && stream.fail()) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        return false;
    }
    const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(input.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SEEDS [REPRODUCERS...]\n", argv[0]);
        return 2;
    }
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::vector<fs::path> files = FilesBelow(argv[i]);
        if (i == 1 && files.empty()) {
            std::fprintf(stderr, "replay: no seeds in %s\n", argv[i]);
            return 1;
        }
        for (const fs::path& file : files) {
            if (!Replay(file)) {
                return 1;
            }
            ++replayed;
        }
    }
    std::printf("replayed %zu inputs\n", replayed);
    return 0;
}

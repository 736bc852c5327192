// The outputs of another build that a test reads: the tests of the Windows DLL skip, naming the
// build and the missing file, on a tree where only the host build has been made.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// Why a test that reads file, which the win64 build makes, cannot run; nullopt when it can.
inline std::optional<std::string> MissingWindowsBuild(const std::filesystem::path& file) {
    if (std::filesystem::exists(file)) {
        return std::nullopt;
    }
    return "needs the win64 build: " + file.string() +
           " is missing (cmake --workflow --preset win64 makes it)";
}

}  // namespace testing_support

// Skips the current test, from its body or its fixture's SetUp, when reason (an
// optional<string>) holds one.
#define TARVON_SKIP_IF_MISSING(reason)                                                 \
    if (const std::optional<std::string> tarvon_missing = (reason); !tarvon_missing) { \
    } else                                                                             \
        GTEST_SKIP() << *tarvon_missing

/*
 * Measures how fast the host registry is written to a hive file and read back, and checks that
 * nothing is lost on the way. RegisterHiveBenchmarks pairs each shape with the counts from
 * HiveKeyCounts and hands both to HiveFile. That function fills the process-wide registry through
 * BuildRegistry, then saves, empties and loads it in each round, so a later round saves what the
 * round before loaded. After the last round it compares section count and bytes with the first
 * save, and sets the counters when both agree. Since the registry is shared state, it is emptied
 * before the build and again at the end.
 */
#include "tests/benchmark/hive_benchmarks.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "platform/registry/hive_file.h"
#include "platform/testing/registry_control.h"
#include "tests/benchmark/median.h"
#include "tests/support/program_run.h"

namespace bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ReadWholeFile;
using testing_support::ScratchDirectory;

// The key below HKEY_CURRENT_USER that holds the keys.
constexpr const WCHAR* kRootName = u"Bench";
// The default value of every key.
constexpr std::u16string_view kValue = u"short";

double Nanoseconds(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::nano>(end - start).count();
}

// The section lines of a saved hive: the UTF-16LE units "\n[".
std::size_t SectionCount(std::string_view bytes) {
    // The length is given because the literal holds zero bytes, at the first of which a plain C
    // string would end.
    constexpr std::string_view kSectionStart("\n\0[\0", 4);
    std::size_t count = 0;
    for (std::size_t at = bytes.find(kSectionStart); at != std::string_view::npos;
         at = bytes.find(kSectionStart, at + kSectionStart.size())) {
        ++count;
    }
    return count;
}

// Creates the key "k" and seven digits of number below parent, with its value; the key open, or
// null on a failure.
HKEY AddKey(HKEY parent, std::uint64_t number) {
    // "k", seven digits and the terminator take 9 of the 16 bytes. The names are ASCII, so
    // widening them one char at a time gives valid UTF-16.
    char digits[16];
    std::snprintf(digits, sizeof(digits), "k%07llu", static_cast<unsigned long long>(number));
    const std::u16string name(digits, digits + std::char_traits<char>::length(digits));
    HKEY key = nullptr;
    if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return nullptr;
    }
    // The size passed with REG_SZ is in bytes and includes the terminator: "short" is 5 units, so
    // (5 + 1) * 2 = 12 bytes.
    const std::u16string data(kValue);
    if (RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(char16_t))) != ERROR_SUCCESS) {
        // The caller sees null on a failure and has no handle to close, so it is closed here.
        RegCloseKey(key);
        return nullptr;
    }
    return key;
}

// Ten keys below parent, numbered after prefix, each with a tree levels - 1 deep below it.
bool AddTree(HKEY parent, std::uint64_t prefix, int levels, std::uint64_t& keys) {
    for (std::uint64_t digit = 0; digit < 10; ++digit) {
        HKEY key = AddKey(parent, prefix * 10 + digit);
        if (key == nullptr) {
            return false;
        }
        // Inner keys count as well as leaves: three levels give 10 + 100 + 1,000 = 1,110 keys.
        ++keys;
        const bool below = levels <= 1 || AddTree(key, prefix * 10 + digit, levels - 1, keys);
        // Closed before the result is looked at, so that a failure deeper down leaks no handle.
        // While the tree grows, one handle per level stays open.
        RegCloseKey(key);
        if (!below) {
            return false;
        }
    }
    return true;
}

// Empties the registry and fills HKEY_CURRENT_USER\Bench in shape with leaves keys; keys receives
// how many keys lie below Bench. False on a failure.
bool BuildRegistry(HiveShape shape, std::uint64_t leaves, std::uint64_t& keys) {
    host::ResetRegistry();
    keys = 0;
    HKEY root = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRootName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    bool built = true;
    if (shape == HiveShape::Flat) {
        for (std::uint64_t i = 0; i < leaves && built; ++i, ++keys) {
            HKEY key = AddKey(root, i);
            built = key != nullptr;
            RegCloseKey(key);
        }
    } else {
        // The depth is the number of divisions by ten until 1 is left: 1,000 leaves go 1,000, 100,
        // 10, which makes 3 levels and leaves numbered 0 to 999.
        int levels = 0;
        for (std::uint64_t n = leaves; n > 1; n /= 10) {
            ++levels;
        }
        built = AddTree(root, 0, levels, keys);
    }
    RegCloseKey(root);
    return built;
}

void HiveFile(benchmark::State& state, HiveShape shape, std::uint64_t leaves) {
    std::uint64_t keys = 0;
    if (!BuildRegistry(shape, leaves, keys)) {
        Fail(state, "building the registry of " + std::to_string(leaves) + " keys");
        host::ResetRegistry();
        return;
    }
    const ScratchDirectory scratch;
    const fs::path hive = scratch.Path() / "registry.reg";
    std::vector<double> saves;
    std::vector<double> loads;
    std::string saved;
    std::string error;
    for (auto _ : state) {
        const Clock::time_point saveStart = Clock::now();
        if (!host::SaveHive(hive, error)) {
            Fail(state, "SaveHive: " + error);
            break;
        }
        const Clock::time_point saveEnd = Clock::now();
        // The first round's bytes are the reference for the check at the end. They are read
        // between the two timed stretches, so the reading counts in neither.
        if (saved.empty()) {
            saved = ReadWholeFile(hive);
        }
        // The load has to start from an empty registry, or keys still there from the save could
        // hide ones it failed to restore. The clock starts after the emptying.
        host::ResetRegistry();
        const Clock::time_point loadStart = Clock::now();
        if (!host::LoadHive(hive, error)) {
            Fail(state, "LoadHive: " + error);
            break;
        }
        const Clock::time_point loadEnd = Clock::now();
        saves.push_back(Nanoseconds(saveStart, saveEnd));
        loads.push_back(Nanoseconds(loadStart, loadEnd));
        // The benchmark runs on manual time, which is given in seconds; only the save and the load
        // count towards it.
        state.SetIterationTime((saves.back() + loads.back()) / 1e9);
    }
    // A round that fails leaves the loop before its times are stored. A failure in the second of
    // three rounds leaves one entry, so neither the checks nor the counters are reached.
    if (!saves.empty() && saves.size() == static_cast<std::size_t>(state.iterations())) {
        // The registry as loaded last must save as the first one did; the hive lists Bench, its
        // root and every key.
        if (SectionCount(saved) != keys + 2) {
            // The path declared in the next condition stays in scope for the branches after it,
            // which is how the comparison can read the file just saved.
            Fail(state, "the hive does not list every key");
        } else if (const fs::path again = scratch.Path() / "again.reg";
                   !host::SaveHive(again, error)) {
            Fail(state, "SaveHive: " + error);
        } else if (ReadWholeFile(again) != saved) {
            Fail(state, "the loaded registry saves to other bytes than the one saved");
        } else {
            state.counters["keys"] = static_cast<double>(keys);
            state.counters["file_bytes"] = static_cast<double>(saved.size());
            state.counters["save_ns_per_key"] = Median(saves) / static_cast<double>(keys);
            state.counters["load_ns_per_key"] = Median(loads) / static_cast<double>(keys);
        }
    }
    host::ResetRegistry();
}

}  // namespace

const char* HiveShapeName(HiveShape shape) {
    return shape == HiveShape::Flat ? "flat" : "nested";
}

std::vector<std::uint64_t> HiveKeyCounts(const Options& options) {
    std::vector<std::uint64_t> counts;
    for (const std::uint64_t keys : {std::uint64_t{100'000}, std::uint64_t{1'000'000}}) {
        if (keys <= options.largestKeys) {
            counts.push_back(keys);
        }
    }
    // The list is never empty, so each shape gets at least one benchmark: a largest count of 5,000
    // gives just 5,000, one of 500,000 gives just 100,000.
    if (counts.empty()) {
        counts.push_back(options.largestKeys);
    }
    return counts;
}

std::string HiveBenchmarkName(HiveShape shape, std::uint64_t keys) {
    return std::string("HiveFile/") + HiveShapeName(shape) + "/" + std::to_string(keys);
}

void RegisterHiveBenchmarks(const Options& options) {
    for (const HiveShape shape : {HiveShape::Flat, HiveShape::Nested}) {
        for (const std::uint64_t keys : HiveKeyCounts(options)) {
            // The fixed iteration count keeps the library from choosing its own number of rounds,
            // and the shape and count are passed on to HiveFile after the state.
            benchmark::RegisterBenchmark(HiveBenchmarkName(shape, keys).c_str(), HiveFile, shape,
                                         keys)
                ->Iterations(kHiveRounds)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace bench

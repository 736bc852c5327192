// regsvr over the fault probes (fault_probe.cpp): each DllRegisterServer does one thing that
// Windows punishes, and the runner must end the call (exit status 5) with a message that names
// the fault, leaving the hive as it was; the control probe makes the same calls correctly and
// succeeds.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/program_run.h"

namespace {

using testing_support::ProgramResult;
using testing_support::RunProgram;
using testing_support::ScratchDirectory;

// Each row of kProbes is held to this one status, so the probe that returns a failing HRESULT by
// itself must end regsvr the same way as a probe whose call the runner cuts short.
constexpr int kCallFailed = 5;

// One row is one test: the DLL to register, and the text that regsvr must then print on its error
// stream.
struct FaultProbe {
    const char* file;
    // Texts stop at "0x" where an address follows, since only fixed offsets and poison values can
    // be written down here.
    std::vector<std::string> expected;  // parts of regsvr's message, in this order
};

// The offsets follow from the probes' code. In the misaligned probe `sub $0x20, %rsp` takes 4
// bytes, so the call sits at +0x4; rsp is 8 past a multiple of 16 on entry, still is after the
// subtraction, and the pushed return address makes it a multiple of 16. The freed-block probes
// touch kept[2], an int, hence 2 * 4 = 8 bytes into the block. ERROR_INVALID_FLAGS is 1004, or
// 0x3EC, which HRESULT_FROM_WIN32 turns into 0x800703EC. A change to a probe's assembly can move
// these numbers.
const FaultProbe kProbes[] = {
    {"probe_changes_rbx.dll",
     {"the DLL's function at 0x", "(DllRegisterServer+0x0) returned from", "with rbx changed from",
      "which the x64 calling convention requires it to preserve"}},
    {"probe_changes_rsi.dll", {"(DllRegisterServer+0x0)", "with rsi changed from"}},
    {"probe_changes_r12.dll", {"(DllRegisterServer+0x0)", "with r12 changed from"}},
    {"probe_changes_xmm6.dll", {"(DllRegisterServer+0x0)", "with xmm6 changed"}},
    {"probe_changes_xmm15.dll", {"(DllRegisterServer+0x0)", "with xmm15 changed"}},
    {"probe_sets_direction_flag.dll",
     {"(DllRegisterServer+0x0)", "with the direction flag set",
      "which the x64 calling convention requires clear on return"}},
    {"probe_misaligns_stack.dll",
     {"the DLL called KERNEL32.dll!GetLastError from 0x", "(DllRegisterServer+0x4)",
      "with its stack misaligned (rsp 0x", "where it must be 8 more than a multiple of 16"}},
    {"probe_trusts_volatile_register.dll",
     {"invalid write of 4 bytes at 0xbad0000a", "(DllRegisterServer+0x",
      "poison that the runner left in r10 after KERNEL32.dll!GetLastError"}},
    {"probe_trusts_home_area.dll",
     {"invalid write of 4 bytes at 0xbad00200", "(DllRegisterServer+0x",
      "poison that the runner left in the home area after KERNEL32.dll!GetLastError"}},
    {"probe_skips_guard_page.dll",
     {"invalid write of 8 bytes at 0x", "(DllRegisterServer+0x0)",
      "it lies below the stack's guard page at 0x"}},
    {"probe_frees_task_block.dll",
     {"the DLL called msvcrt.dll!free from 0x", "(DllRegisterServer+0x",
      "belongs to the COM task allocator, not to the run-time heap: the heap block at 0x",
      "(64 bytes, allocated by CoTaskMemAlloc at 0x"}},
    {"probe_reallocates_task_block.dll",
     {"the DLL called msvcrt.dll!realloc from 0x",
      "belongs to the COM task allocator, not to the run-time heap",
      "allocated by CoTaskMemAlloc at 0x"}},
    {"probe_task_frees_heap_block.dll",
     {"the DLL called ole32.dll!CoTaskMemFree from 0x",
      "belongs to the run-time heap, not to the COM task allocator",
      "(64 bytes, allocated by malloc at 0x"}},
    {"probe_overruns_block.dll",
     {"invalid write of 1 byte at 0x", "(DllRegisterServer+0x",
      "it lies just past the end of the heap block at 0x", "(100 bytes, allocated by malloc at 0x",
      "in its guard bytes"}},
    {"probe_reads_freed_block.dll",
     {"invalid read of 4 bytes at 0x", "it lies 8 bytes into the heap block at 0x",
      "(64 bytes, allocated by malloc at 0x", "freed by free at 0x"}},
    {"probe_writes_freed_block.dll",
     {"invalid write of 4 bytes at 0x", "it lies 8 bytes into the heap block at 0x",
      "(64 bytes, allocated by malloc at 0x", "freed by free at 0x"}},
    {"probe_enters_zeroed_lock.dll",
     {"the DLL called KERNEL32.dll!EnterCriticalSection from 0x", "(DllRegisterServer+0x",
      "was never initialised"}},
    {"probe_enters_deleted_lock.dll",
     {"the DLL called KERNEL32.dll!EnterCriticalSection from 0x",
      "was deleted by the call of DeleteCriticalSection at 0x", "(DllRegisterServer+0x"}},
    // Not an ended call: MultiByteToWideChar fails as on Windows, and the probe returns
    // HRESULT_FROM_WIN32(ERROR_INVALID_FLAGS).
    {"probe_converts_with_bad_flags.dll", {"Return code was: 0x800703EC"}},
};

// The hive that each probe runs against, with a key of its own that must stay.
constexpr char kHive[] =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvon Probe]\n"
    "\"Kept\"=\"as it was\"\n";

// Goes through regscript and returns its standard output. A failed export is recorded but does not
// stop the test, so the caller still gets whatever was printed.
std::string ExportHive(const std::string& hive) {
    const ProgramResult result = RunProgram(REGSCRIPT_PATH, {"export", "--hive", hive});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result.out;
}

// Runs regsvr over the probe file against a fresh hive, and expects the hive as it was after.
ProgramResult RegisterProbe(const std::string& file) {
    // Declared first so that it outlives both exports and the run, which use a path inside it.
    const ScratchDirectory directory;
    const std::string hive = directory.Write("hive.reg", kHive).string();
    const std::string before = ExportHive(hive);
    EXPECT_NE(before.find("as it was"), std::string::npos) << before;
    const ProgramResult result =
        RunProgram(REGSVR_PATH, {"--hive", hive, std::string(PROBE_DIRECTORY) + "/" + file});
    // Compares two exports rather than the export with kHive, so the exporter's own formatting
    // does not matter. The check for "as it was" above keeps two equally empty exports from
    // passing.
    EXPECT_EQ(ExportHive(hive), before);
    return result;
}

class FaultProbeTest : public ::testing::TestWithParam<FaultProbe> {};

TEST_P(FaultProbeTest, RegsvrEndsTheCallWithAMessageNamingTheFault) {
    const FaultProbe& probe = GetParam();
    const ProgramResult result = RegisterProbe(probe.file);
    EXPECT_EQ(result.exitStatus, kCallFailed) << result.err;
    EXPECT_EQ(result.out, "");
    // Where the next search starts. Moving it past each match enforces the order and keeps two
    // parts from matching the same text.
    std::size_t at = 0;
    for (const std::string& part : probe.expected) {
        const std::size_t found = result.err.find(part, at);
        EXPECT_NE(found, std::string::npos) << "'" << part << "' in " << result.err;
        // A missing part leaves the position alone, so the parts after it are still looked for and
        // each missing one is reported.
        at = found == std::string::npos ? at : found + part.size();
    }
}

// Named by the probe's file: probe_changes_rbx.dll is ChangesRbx.
std::string ProbeName(const ::testing::TestParamInfo<FaultProbe>& info) {
    // Cuts the 6 characters of "probe_" and the 4 of ".dll": probe_changes_xmm15.dll has 23, which
    // leaves the 13 of changes_xmm15, and so ChangesXmm15. A file in kProbes must have both, as
    // nothing here checks for them.
    const std::string file = info.param.file;
    std::string name;
    bool upper = true;
    for (const char c : file.substr(6, file.size() - 6 - 4)) {
        if (c == '_') {
            upper = true;
        } else {
            // The cast matters because toupper is undefined for a negative char.
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
    }
    return name;
}

// GoogleTest needs the names from ProbeName to be unique and without special characters, so two
// rows may not use the same file.
INSTANTIATE_TEST_SUITE_P(Probes, FaultProbeTest, ::testing::ValuesIn(kProbes), ProbeName);

// Guards against false alarms: a runner that ended every call would satisfy much of the table
// above, but not this.
TEST(ControlProbeTest, TheSameCallsMadeCorrectlySucceed) {
    const ProgramResult result = RegisterProbe("probe_keeps_the_rules.dll");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("DllRegisterServer in "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("probe_keeps_the_rules.dll succeeded."), std::string::npos)
        << result.out;
}

}  // namespace

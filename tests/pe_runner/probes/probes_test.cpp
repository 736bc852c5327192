// regsvr over the probes, as a user would register them. Each probe makes one mistake that
// Windows punishes and otherwise returns S_OK: the load is refused (exit 3), or the call ends
// (exit 5) with a message that names the fault, the access violation it makes, or the Windows
// error it meets; and the hive is left as it was. The control probe makes the same calls
// correctly and registers, at either base.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/hive_file.h"
#include "platform/testing/registry_control.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_dump.h"

namespace {

using testing_support::ProgramResult;
using testing_support::ReadWholeFile;
using testing_support::RunProgram;
using testing_support::ScratchDirectory;

// Runs the program at REGSVR_PATH on DLLs from PROBE_DIRECTORY and judges it by exit status,
// output and the hive file left behind. Each row of kProbes pairs a faulty DLL with its expected
// status and message, and FaultProbeTest runs once per row, named by ProbeName. The fixture saves
// a new hive before each test and keeps its text in m_before, which the test compares with the
// file after the run. Two further tests cover DLLs that must register.
constexpr int kLoadRefused = 3;
// Covers both a call stopped at its fault and one that returned a failing HRESULT; only the row's
// message parts tell the two apart.
constexpr int kCallEnded = 5;

// The expected messages are built with this same function, so the path they quote matches the
// argument given to regsvr character for character.
std::string ProbePath(const std::string& probe) {
    return std::string(PROBE_DIRECTORY) + "/" + probe;
}

// One row of the table. The exit status also selects which opening the error text must have, so a
// row needs no part for it.
struct FaultProbe {
    const char* file;
    int exitStatus;
    // Each part is searched for after the end of the one before, so parts in the wrong order fail
    // even if all are present. Varying text, such as addresses, is left out between parts.
    std::vector<std::string> message;  // parts of regsvr's message, in this order
};

// Offsets after DllRegisterServer are tied to the probes' machine code: in probe_misaligns_stack
// the 4-byte sub comes first, so the call lies at +0x4. Return codes are HRESULT_FROM_WIN32
// values, 0x80070000 plus the error: ERROR_INVALID_FLAGS is 1004, or 0x3EC, which gives
// 0x800703EC. Changing a probe's block size, index or first instructions means changing its row
// too.
const FaultProbe kProbes[] = {
    // The calling convention.
    {"probe_changes_rbx.dll",
     kCallEnded,
     {"the DLL's function at 0x", "(DllRegisterServer+0x0) returned from", "with rbx changed from",
      "which the x64 calling convention requires it to preserve"}},
    {"probe_changes_rsi.dll", kCallEnded, {"(DllRegisterServer+0x0)", "with rsi changed from"}},
    {"probe_changes_r12.dll", kCallEnded, {"(DllRegisterServer+0x0)", "with r12 changed from"}},
    {"probe_changes_xmm6.dll", kCallEnded, {"(DllRegisterServer+0x0)", "with xmm6 changed"}},
    {"probe_changes_xmm15.dll", kCallEnded, {"(DllRegisterServer+0x0)", "with xmm15 changed"}},
    {"probe_sets_direction_flag.dll",
     kCallEnded,
     {"(DllRegisterServer+0x0)", "with the direction flag set",
      "which the x64 calling convention requires clear on return"}},
    {"probe_misaligns_stack.dll",
     kCallEnded,
     {"the DLL called KERNEL32.dll!GetLastError from 0x", "(DllRegisterServer+0x4)",
      "with its stack misaligned (rsp 0x", "where it must be 8 more than a multiple of 16"}},
    {"probe_trusts_volatile_register.dll",
     kCallEnded,
     {"invalid write of 4 bytes at 0xbad0000a", "(DllRegisterServer+0x",
      "poison that the runner left in r10 after KERNEL32.dll!GetLastError"}},
    {"probe_trusts_home_area.dll",
     kCallEnded,
     {"invalid write of 4 bytes at 0xbad00200", "(DllRegisterServer+0x",
      "poison that the runner left in the home area after KERNEL32.dll!GetLastError"}},
    // The stack, the heaps, locks and text.
    {"probe_skips_guard_page.dll",
     kCallEnded,
     {"invalid write of 8 bytes at 0x", "(DllRegisterServer+0x0)",
      "it lies below the stack's guard page at 0x"}},
    {"probe_frees_task_block.dll",
     kCallEnded,
     {"the DLL called msvcrt.dll!free from 0x", "(DllRegisterServer+0x",
      "belongs to the COM task allocator, not to the run-time heap: the heap block at 0x",
      "(64 bytes, allocated by CoTaskMemAlloc at 0x"}},
    {"probe_reallocates_task_block.dll",
     kCallEnded,
     {"the DLL called msvcrt.dll!realloc from 0x",
      "belongs to the COM task allocator, not to the run-time heap",
      "allocated by CoTaskMemAlloc at 0x"}},
    {"probe_task_frees_heap_block.dll",
     kCallEnded,
     {"the DLL called ole32.dll!CoTaskMemFree from 0x",
      "belongs to the run-time heap, not to the COM task allocator",
      "(64 bytes, allocated by malloc at 0x"}},
    {"probe_overruns_block.dll",
     kCallEnded,
     {"invalid write of 1 byte at 0x", "(DllRegisterServer+0x",
      "it lies just past the end of the heap block at 0x", "(100 bytes, allocated by malloc at 0x",
      "in its guard bytes"}},
    {"probe_reads_freed_block.dll",
     kCallEnded,
     {"invalid read of 4 bytes at 0x", "it lies 8 bytes into the heap block at 0x",
      "(64 bytes, allocated by malloc at 0x", "freed by free at 0x"}},
    {"probe_writes_freed_block.dll",
     kCallEnded,
     {"invalid write of 4 bytes at 0x", "it lies 8 bytes into the heap block at 0x",
      "(64 bytes, allocated by malloc at 0x", "freed by free at 0x"}},
    {"probe_enters_zeroed_lock.dll",
     kCallEnded,
     {"the DLL called KERNEL32.dll!EnterCriticalSection from 0x", "(DllRegisterServer+0x",
      "was never initialised"}},
    {"probe_enters_deleted_lock.dll",
     kCallEnded,
     {"the DLL called KERNEL32.dll!EnterCriticalSection from 0x",
      "was deleted by the call of DeleteCriticalSection at 0x", "(DllRegisterServer+0x"}},
    // MultiByteToWideChar fails as on Windows: HRESULT_FROM_WIN32(ERROR_INVALID_FLAGS).
    {"probe_converts_with_bad_flags.dll", kCallEnded, {"Return code was: 0x800703EC"}},
    // Loading: imports bound as Windows binds them.
    {"probe_missing_export.dll",
     kLoadRefused,
     {"probe_missing_export.dll: KERNEL32.dll!GetNativeSystemInfoEx: KERNEL32.dll exports no "
      "such function, so Windows refuses to load the image"}},
    {"probe_missing_ordinal.dll",
     kLoadRefused,
     {"probe_missing_ordinal.dll: OLEAUT32.dll!#9999: OLEAUT32.dll exports no function by this "
      "ordinal, so Windows refuses to load the image"}},
    {"probe_unknown_dll.dll",
     kLoadRefused,
     {"probe_unknown_dll.dll: TarvonNoSuchLibrary.dll!NoSuchFunction: TarvonNoSuchLibrary.dll is "
      "no system DLL the runner knows, and the runner loads no other DLL"}},
    {"probe_newer_import.dll",
     kLoadRefused,
     {"probe_newer_import.dll: KERNEL32.dll!GetSystemTimePreciseAsFileTime: first exported by "
      "Windows 6.2, newer than Windows 6.0, the oldest the image's header admits, so Windows 6.0 "
      "refuses to load the image"}},
    {"probe_unserved_import.dll",
     kLoadRefused,
     {"probe_unserved_import.dll: KERNEL32.dll!GetTickCount: the runner does not serve this "
      "function (Windows would load the image; the runner cannot run it)"}},
    // Modules and resources.
    {"probe_program_path.dll", kCallEnded, {"Return code was: 0x80070002"}},
    {"probe_program_resource.dll", kCallEnded, {"Return code was: 0x80070714"}},
    {"probe_data_file_as_image.dll",
     kCallEnded,
     {"which is not executable, from code at 0x", "(DllRegisterServer+0x"}},
    {"probe_freed_data_read.dll",
     kCallEnded,
     {"access violation reading 0x",
      " in a data view of probe_freed_data_read.dll, which FreeLibrary unmapped, by code at 0x",
      "(DllRegisterServer+0x"}},
    {"probe_newer_load_flag.dll", kCallEnded, {"Return code was: 0x80070057"}},
    {"probe_frees_loader_reference.dll",
     kCallEnded,
     {"access violation executing 0x",
      " in the image of probe_frees_loader_reference.dll, which FreeLibrary unmapped, by code at "
      "0x",
      "(DllRegisterServer+0x"}},
    {"probe_kernelbase.dll", kCallEnded, {"Return code was: 0x8007007E"}},
};

// A hive with a key of its own that every probe must leave as it was.
class RegisteredProbeTest : public ::testing::Test {
protected:
    // Builds the hive through the test process's own registry, then empties that registry again,
    // so the seeded key reaches regsvr through the saved file.
    void SetUp() override {
        // Clears what an earlier test may have left, which SaveHive would otherwise write into
        // this hive.
        host::ResetRegistry();
        testing_support::SeedTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probes:kept=sz:as it was\n");
        std::string error;
        ASSERT_TRUE(host::SaveHive(m_hive, error)) << error;
        host::ResetRegistry();
        m_before = ReadWholeFile(m_hive);
        // With an empty snapshot, the later comparison could pass without showing that the seeded
        // key survived.
        ASSERT_FALSE(m_before.empty());
    }

    // The caller's options go first, then the hive and the probe: with --preferred-base the
    // arguments are --preferred-base, --hive, the hive's path, the probe's path. The vector is
    // taken by value, so appending leaves the caller's list unchanged.
    ProgramResult Register(const std::string& probe, std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--hive", m_hive.string(), ProbePath(probe)});
        return RunProgram(REGSVR_PATH, options);
    }

    std::string Hive() const { return ReadWholeFile(m_hive); }

    ScratchDirectory m_scratch;
    // Initialised from m_scratch, so it must stay declared after it: members are constructed in
    // declaration order.
    std::filesystem::path m_hive = m_scratch.Path() / "hive.reg";
    std::string m_before;
};

class FaultProbeTest : public RegisteredProbeTest,
                       public ::testing::WithParamInterface<FaultProbe> {};

// Checks use EXPECT, so one run reports every mismatch of status, text and hive together.
TEST_P(FaultProbeTest, IsRefusedOrEndedWithAMessageNamingItsFault) {
    const FaultProbe& probe = GetParam();
    const ProgramResult result = Register(probe.file);
    EXPECT_EQ(result.exitStatus, probe.exitStatus) << result.out << result.err;
    // A failure is reported on the error stream alone.
    EXPECT_EQ(result.out, "");
    const std::string start =
        probe.exitStatus == kLoadRefused
            ? "regsvr: LoadLibrary(\"" + ProbePath(probe.file) + "\") failed: "
            : "DllRegisterServer in " + ProbePath(probe.file) + " failed";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(result.err.rfind(start, 0), 0u) << result.err;
    std::size_t at = 0;
    for (const std::string& part : probe.message) {
        const std::size_t found = result.err.find(part, at);
        EXPECT_NE(found, std::string::npos) << "'" << part << "' in " << result.err;
        // Moves past the part just found: one of 10 characters found at 40 makes the next search
        // start at 50. After a miss the position stays, so the remaining parts are still checked.
        at = found == std::string::npos ? at : found + part.size();
    }
    EXPECT_EQ(Hive(), m_before);
}

// Named by the probe's file: probe_changes_rbx.dll is ChangesRbx.
std::string ProbeName(const ::testing::TestParamInfo<FaultProbe>& info) {
    const std::string file = info.param.file;
    std::string name;
    bool upper = true;
    // Cuts the 6 characters of "probe_" and the 4 of ".dll": the 21 characters of
    // probe_changes_rbx.dll leave the 11 of changes_rbx. A file named in another pattern would
    // lose the wrong characters.
    for (const char c : file.substr(6, file.size() - 6 - 4)) {
        if (c == '_') {
            upper = true;
        } else {
            // The cast matters because toupper is undefined for a negative char. Digits pass
            // through unchanged, so xmm15 becomes Xmm15.
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
    }
    return name;
}

// GoogleTest needs these names unique and free of punctuation, so two rows must not name the same
// file.
INSTANTIATE_TEST_SUITE_P(Probes, FaultProbeTest, ::testing::ValuesIn(kProbes), ProbeName);

// The version check is the header's: the same import loads in an image that asks for 6.2.
TEST_F(RegisteredProbeTest, AnImportAsNewAsTheHeaderAdmitsLoads) {
    const ProgramResult result = Register("probe_newer_import_6_2.dll");
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(Hive(), m_before);
}

TEST_F(RegisteredProbeTest, TheControlProbeRegistersAtEitherBase) {
    // SetUp runs once for both passes, so they share one hive file, and the second starts from
    // what the first left.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--preferred-base"}}) {
        SCOPED_TRACE(options.empty() ? "away from its preferred base" : "at its preferred base");
        const ProgramResult result = Register("probe_control.dll", options);
        // The control probe returns its first failing step as an HRESULT, 0x80040003 for step 3,
        // which makes the registration fail here.
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_EQ(result.out,
                  "DllRegisterServer in " + ProbePath("probe_control.dll") + " succeeded.\n");
        // Checked inside the loop, so a changed hive is traced to the base that caused it.
        EXPECT_EQ(Hive(), m_before);
    }
}

}  // namespace

// The library's two exports as a user runs them: DllRegisterServer and DllUnregisterServer of the
// host twin, timed against the floor of the same registry calls made directly, and the
// instructions the Windows DLL executes for one of each under the Windows-image runner.
#pragma once

#include "tests/benchmark/benchmark_failures.h"

namespace bench {

// Registers the benchmarks: "ExportAgainstFloor/<export>" (<export> is "register" or
// "unregister"), whose counters "twin_seconds" and "floor_seconds" are the mean times of one call
// of the twin's export and of the floor's, with options.countInstructions also
// "twin_instructions" and "floor_instructions", the instructions of one call of each counted in
// a run of this program under the instruction counter; and "DllInstructions".
void RegisterLibraryBenchmarks(const Options& options);

// True when the program runs as the exports' counted child (argv as main has it).
bool IsExportCountChild(int argc, char** argv);

// The child's part: says on standard output "<export> <twin|floor> <instructions>" for each
// export and subject, or "fail <what>"; returns the exit status.
int RunExportCountChild();

// Unloads the twin and closes the floor's file, before the program ends.
void ReleaseLibraryBenchmarks();

}  // namespace bench

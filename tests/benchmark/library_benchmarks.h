// The library's two exports as a user runs them: DllRegisterServer and DllUnregisterServer of the
// host twin, timed against the floor of the same registry calls made directly, and the
// instructions the Windows DLL executes for one of each under the Windows-image runner.
#pragma once

namespace bench {

// Registers the benchmarks: "ExportAgainstFloor/<export>" (<export> is "register" or
// "unregister"), whose counters "twin_seconds" and "floor_seconds" are the mean times of one call
// of the twin's export and of the floor's, and "DllInstructions".
void RegisterLibraryBenchmarks();

// Unloads the twin and closes the floor's file, before the program ends.
void ReleaseLibraryBenchmarks();

}  // namespace bench

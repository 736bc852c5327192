// The start-up step that applies run-time pseudo-relocations, for the Windows build.
//
// The linker writes a pseudo-relocation where code refers to data imported from another DLL
// without declaring it imported; the run-time's start-up code then patches those references when
// the DLL loads, and reports a failure with formatted output. The library is linked with
// --disable-runtime-pseudo-reloc, which makes the linker refuse such a reference instead, so the
// list is always empty and this step has nothing to do. Defining it here keeps the run-time's
// version, its error report and the formatted-output functions that it imports out of the DLL.
extern "C" void _pei386_runtime_relocator() {}

// KERNEL32: the structured-exception functions, served by the exception dispatcher
// (exception_dispatch.h) over this process.
#include "pe_runner/exceptions/exception_dispatch.h"
#include "pe_runner/system/import_call.h"
#include "pe_runner/system/imports.h"

namespace pe_runner {

namespace {

// Each handler reads the guest's arguments by position from the ImportCall and passes them, with
// the process, to the exception dispatcher, which does the work. kImports pairs the handlers with
// their export names, and Kernel32ExceptionImports gives out that table.
std::uint64_t RaiseException(ImportCall& call) {
    RaiseGuestException(call.Process(), call.Arg32(0), call.Arg32(1), call.Arg32(2), call.Arg(3));
}

// RtlCaptureContext has no result, so the 0 carries no meaning.
std::uint64_t CaptureContext(ImportCall& call) {
    CaptureGuestContext(call.Process(), call.Arg(0));
    return 0;
}

std::uint64_t LookupFunctionEntry(ImportCall& call) {
    return LookupGuestFunctionEntry(call.Process(), call.Arg(0), call.Arg(1), call.Arg(2));
}

std::uint64_t VirtualUnwind(ImportCall& call) {
    return VirtualUnwindGuest(call.Process(), call.Arg32(0), call.Arg(1), call.Arg(2), call.Arg(3),
                              call.Arg(4), call.Arg(5), call.Arg(6), call.Arg(7));
}

// There is no return statement: the handler relies on UnwindGuest not coming back, as
// RaiseException does on its dispatcher call.
std::uint64_t UnwindEx(ImportCall& call) {
    UnwindGuest(call.Process(), call.Arg(0), call.Arg(1), call.Arg(2), call.Arg(3), call.Arg(4),
                call.Arg(5));
}

constexpr ImportDefinition kImports[] = {
    {"RaiseException", &RaiseException},
    {"RtlCaptureContext", &CaptureContext},
    {"RtlLookupFunctionEntry", &LookupFunctionEntry},
    {"RtlVirtualUnwind", &VirtualUnwind},
    {"RtlUnwindEx", &UnwindEx},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const ImportDefinition> Kernel32ExceptionImports() {
    return kImports;
}

}  // namespace pe_runner

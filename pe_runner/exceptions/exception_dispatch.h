// The x64 structured-exception functions of the emulated process (kernel32/ntdll): raising,
// capturing a context, looking up and virtually unwinding a function, and unwinding to a target
// frame, built from the x64 exception-handling format over an image's ".pdata"/".xdata".
// Arguments are the import's own, 32-bit ones already masked; addresses are guest addresses.
#pragma once

#include <cstdint>

#include "pe_runner/exceptions/guest_process.h"

namespace pe_runner {

// RaiseException(code, flags, count, arguments): builds the exception record and the context of
// the caller, and walks the caller's frames calling their language handlers. Resumes the guest
// where a handler's unwind or ExceptionContinueExecution says; an exception no handler takes
// fails the run.
[[noreturn]] void RaiseGuestException(GuestProcess& process, std::uint32_t code,
                                      std::uint32_t flags, std::uint32_t count,
                                      std::uint64_t arguments);

// RtlCaptureContext(context): the caller's registers, stored at context.
void CaptureGuestContext(GuestProcess& process, std::uint64_t context);

// RtlLookupFunctionEntry(pc, imageBase, history): the address of the RUNTIME_FUNCTION entry
// covering pc (0 when none), with the image's base stored at imageBase.
std::uint64_t LookupGuestFunctionEntry(GuestProcess& process, std::uint64_t pc,
                                       std::uint64_t imageBase, std::uint64_t history);

// RtlVirtualUnwind(type, imageBase, pc, entry, context, handlerData, establisherFrame,
// contextPointers): unwinds the frame of the CONTEXT at context in place; the language handler
// of the requested type (0 when none), with its data and the establisher frame stored.
std::uint64_t VirtualUnwindGuest(GuestProcess& process, std::uint32_t type, std::uint64_t imageBase,
                                 std::uint64_t pc, std::uint64_t entry, std::uint64_t context,
                                 std::uint64_t handlerData, std::uint64_t establisherFrame,
                                 std::uint64_t contextPointers);

// RtlUnwindEx(targetFrame, targetIp, record, returnValue, context, history): unwinds from the
// caller to targetFrame, calling every unwind handler on the way, and resumes at targetIp with
// rax = returnValue.
[[noreturn]] void UnwindGuest(GuestProcess& process, std::uint64_t targetFrame,
                              std::uint64_t targetIp, std::uint64_t record,
                              std::uint64_t returnValue, std::uint64_t context,
                              std::uint64_t history);

}  // namespace pe_runner

// The x64 unwinder over an emulated process's memory: finds the function-table entry covering a
// pc and unwinds one frame virtually, from the unwind information of the image's ".pdata" and
// ".xdata" (unwind codes, chained information, frame registers, machine frames) or, when the pc
// is in an epilogue, by emulating the rest of the epilogue.
//
// Everything is read through a GuestMemoryReader and checked: a malformed table or unwind
// information, or memory that cannot be read, gives an error naming the address and leaves the
// caller's context untouched. Nothing here writes guest memory or runs guest code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pe_runner/exceptions/guest_process.h"
#include "pe_runner/processor/x64_context.h"

namespace pe_runner {

// Read access to guest memory.
class GuestMemoryReader {
public:
    virtual ~GuestMemoryReader() = default;
    // Copies bytes at address; false when any byte is unmapped.
    virtual bool Read(std::uint64_t address, void* out, std::size_t bytes) const = 0;
};

// A RUNTIME_FUNCTION of an image's function table.
struct FunctionEntry {
    std::uint64_t address = 0;  // of the 12-byte entry in guest memory
    std::uint32_t beginRva = 0;
    std::uint32_t endRva = 0;
    std::uint32_t unwindRva = 0;  // its UNWIND_INFO
};

// The kinds of language handler an unwind may ask for (UNW_FLAG_EHANDLER, UNW_FLAG_UHANDLER).
constexpr std::uint32_t kExceptionHandlerFlag = 1;
constexpr std::uint32_t kUnwindHandlerFlag = 2;

// What unwinding one frame tells besides the caller's registers.
struct FrameUnwind {
    std::uint64_t establisherFrame = 0;
    std::uint64_t handler = 0;  // language handler of the asked kind; 0 when none applies
    std::uint64_t handlerData = 0;
};

// Finds the entry of image's table covering pc (binary search: the table is sorted). An entry
// whose unwind data has the low bit set stands for the entry at that RVA less one, followed
// once. Sets entry (nullopt when no entry covers pc) and returns true; false with error when
// the table or the entry cannot be read or makes no sense.
bool LookupFunctionEntry(const GuestMemoryReader& memory, const ImageUnwindTable& image,
                         std::uint64_t pc, std::optional<FunctionEntry>& entry, std::string& error);

// Reads the RUNTIME_FUNCTION at address (of an image loaded at imageBase).
bool ReadFunctionEntry(const GuestMemoryReader& memory, std::uint64_t address, FunctionEntry& entry,
                       std::string& error);

// Unwinds the frame of the function entry (null: a leaf, whose frame is just the return address)
// at pc, in an image loaded at imageBase: context holds the frame's registers and becomes its
// caller's. handlerType selects which language handler is reported (kExceptionHandlerFlag,
// kUnwindHandlerFlag, both or none); none is reported when pc is in the prolog or an epilogue.
// False with error, context unchanged, when the unwind information is malformed or memory
// cannot be read.
bool VirtualUnwind(const GuestMemoryReader& memory, std::uint32_t handlerType,
                   std::uint64_t imageBase, std::uint64_t pc, const FunctionEntry* entry,
                   X64Context& context, FrameUnwind& result, std::string& error);

}  // namespace pe_runner

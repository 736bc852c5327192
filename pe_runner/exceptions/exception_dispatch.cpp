/*
 * Carries out Windows x64 exception dispatch and unwinding for guest code by walking its stack one
 * frame at a time. A walk starts from the registers of the import's caller; UnwindFrame turns them
 * into those of the next caller up, and the frame's language handler, if it has one, runs as guest
 * code through CallGuest. Handlers work on records placed on the guest stack below the interrupted
 * code, and the changes they may make there are read back. A raise only searches; a handler that
 * takes the exception normally asks for an unwind, which makes a walk of its own and ends in
 * Resume.
 */
#include "pe_runner/exceptions/exception_dispatch.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "pe_runner/exceptions/x64_unwind.h"
#include "pe_runner/hex_text.h"

namespace pe_runner {
namespace {

// EXCEPTION_RECORD
constexpr std::size_t kRecordCode = 0x00;
constexpr std::size_t kRecordFlags = 0x04;
// The eight bytes before this field link to a nested record; they stay zero in the records built
// here.
constexpr std::size_t kRecordAddress = 0x10;
constexpr std::size_t kRecordParameterCount = 0x18;
constexpr std::size_t kRecordParameters = 0x20;
// 0x20 bytes of fixed fields and 15 parameters of 8 bytes: 0x20 + 0x78 = 0x98.
constexpr std::size_t kRecordBytes = 0x98;
constexpr std::uint32_t kMaxParameters = 15;

// DISPATCHER_CONTEXT
constexpr std::size_t kDispatchControlPc = 0x00;
constexpr std::size_t kDispatchImageBase = 0x08;
constexpr std::size_t kDispatchFunctionEntry = 0x10;
constexpr std::size_t kDispatchEstablisherFrame = 0x18;
constexpr std::size_t kDispatchTargetIp = 0x20;
constexpr std::size_t kDispatchContextRecord = 0x28;
constexpr std::size_t kDispatchLanguageHandler = 0x30;
constexpr std::size_t kDispatchHandlerData = 0x38;
constexpr std::size_t kDispatchHistoryTable = 0x40;
// Larger than the last field written here; the rest goes to the guest as zeros.
constexpr std::size_t kDispatchBytes = 0x50;

// CONTEXT: the integer registers and rip, and the xmm registers, the part an unwind changes.
constexpr std::size_t kContextIntegerRegisters = 0x78;
// Seventeen 8-byte values: the sixteen integer registers from 0x78 and rip at 0xF8.
constexpr std::size_t kContextIntegerBytes = 0x88;
constexpr std::size_t kContextXmm = 0x1A0;
// Sixteen registers of 16 bytes.
constexpr std::size_t kContextXmmBytes = 0x100;

// The one flag taken over from the guest's raise; the unwind flags below are set by UnwindGuest.
constexpr std::uint32_t kNoncontinuable = 0x01;
constexpr std::uint32_t kUnwinding = 0x02;
constexpr std::uint32_t kExitUnwind = 0x04;
constexpr std::uint32_t kTargetUnwind = 0x20;
constexpr std::uint32_t kCollidedUnwind = 0x40;
constexpr std::uint32_t kStatusUnwind = 0xC0000027;

// The two dispositions accepted from a handler in the search; the unwind accepts only the second.
constexpr std::uint32_t kContinueExecution = 0;
constexpr std::uint32_t kContinueSearch = 1;

// The guest stack the interrupted code may still use below its rsp is left alone.
constexpr std::uint64_t kStackMargin = 0x100;
// Bounds a walk over a damaged stack. A step across a nested call counts as a frame too.
constexpr int kMaxFrames = 100000;

// Fail never returns, but a virtual call does not tell the compiler so.
[[noreturn]] void FailRun(GuestProcess& process, const std::string& message) {
    process.Fail(message);
    std::abort();
}

// Lets the unwinder read guest memory without knowing of GuestProcess. It keeps a reference, so
// the process must outlive it.
class ProcessMemory final : public GuestMemoryReader {
public:
    explicit ProcessMemory(const GuestProcess& process) : process_(process) {}
    bool Read(std::uint64_t address, void* out, std::size_t bytes) const override {
        return process_.ReadMemory(address, out, bytes);
    }

private:
    const GuestProcess& process_;
};

// Returns only when all the bytes were read, since Fail does not come back; callers use out
// without a check of their own.
void Read(GuestProcess& process, std::uint64_t address, void* out, std::size_t bytes,
          const char* what) {
    if (!process.ReadMemory(address, out, bytes)) {
        process.Fail(std::string("cannot read the ") + what + " at " + Hex(address));
    }
}

void Write(GuestProcess& process, std::uint64_t address, const void* data, std::size_t bytes,
           const char* what) {
    if (!process.WriteMemory(address, data, bytes)) {
        process.Fail(std::string("cannot write the ") + what + " at " + Hex(address));
    }
}

// The type of value decides how many guest bytes are overwritten, so a 32-bit field needs a 32-bit
// argument.
template <typename T>
void WriteValue(GuestProcess& process, std::uint64_t address, T value, const char* what) {
    Write(process, address, &value, sizeof value, what);
}

// Copies sizeof value bytes with no bounds check: the offset and the type together must fit the
// record.
template <typename T>
void Put(std::uint8_t* bytes, std::size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}

X64Context ReadContext(GuestProcess& process, std::uint64_t address) {
    std::array<std::uint8_t, kGuestContextBytes> bytes;
    Read(process, address, bytes.data(), bytes.size(), "context record");
    return LoadGuestContext(bytes.data());
}

// Replaces the whole record, unlike VirtualUnwindGuest, which keeps the parts an unwind does not
// touch.
void WriteContext(GuestProcess& process, std::uint64_t address, const X64Context& context) {
    std::array<std::uint8_t, kGuestContextBytes> bytes;
    StoreGuestContext(context, bytes.data());
    Write(process, address, bytes.data(), bytes.size(), "context record");
}

// Guest stack below the interrupted code's, handed out downwards in 16-byte aligned blocks; its
// top is where the handlers' own stack starts.
class StackArea {
public:
    // With rsp 0x10F8 the margin gives 0xFF8, aligned down to 0xFF0; a block of 0x98 bytes then
    // starts at 0xF50.
    explicit StackArea(std::uint64_t rsp) : top_((rsp - kStackMargin) & ~std::uint64_t{15}) {}
    // Finish allocating before top() is passed to CallGuest: a block taken later would lie in the
    // stack the handler runs on.
    std::uint64_t Allocate(std::size_t bytes) {
        top_ = (top_ - bytes) & ~std::uint64_t{15};
        return top_;
    }
    std::uint64_t top() const { return top_; }

private:
    std::uint64_t top_;
};

// One frame of a walk: where its pc is and what unwinding it gives.
struct Frame {
    ImageUnwindTable image;
    // Empty for a function without an entry in the table, which is unwound as a leaf.
    std::optional<FunctionEntry> entry;
    FrameUnwind unwind;
    // The registers as they are after this frame returns; the next step of the walk starts from
    // them.
    X64Context caller;
};

// Unwinds the frame whose registers are context, which lies in image. Fails the run when its
// unwind information is bad or the stack does not move up.
Frame UnwindFrame(GuestProcess& process, const ImageUnwindTable& image, const X64Context& context,
                  std::uint32_t handlerType) {
    const ProcessMemory memory(process);
    Frame frame;
    frame.image = image;
    // VirtualUnwind changes its context in place, so it gets a copy and the frame's own registers
    // stay available for the check below.
    frame.caller = context;
    std::string error;
    if (!LookupFunctionEntry(memory, image, context.rip, frame.entry, error) ||
        !VirtualUnwind(memory, handlerType, image.base, context.rip,
                       frame.entry ? &*frame.entry : nullptr, frame.caller, frame.unwind, error)) {
        process.Fail(error);
    }
    // Even a leaf frame pops its return address, so rsp 0x1000 must give at least 0x1008. An equal
    // or lower value means the walk could circle, and the run ends here.
    if (frame.caller.gpr[kRsp] <= context.gpr[kRsp]) {
        process.Fail("the stack does not unwind at " + Hex(context.rip) + ": rsp " +
                     Hex(context.gpr[kRsp]) + " gives " + Hex(frame.caller.gpr[kRsp]));
    }
    return frame;
}

void WriteDispatcherContext(GuestProcess& process, std::uint64_t address, const Frame& frame,
                            std::uint64_t pc, std::uint64_t targetIp, std::uint64_t contextRecord,
                            std::uint64_t history) {
    // Zeroed first, so that the fields not set below do not carry stray host bytes into the guest.
    std::array<std::uint8_t, kDispatchBytes> bytes{};
    Put(bytes.data(), kDispatchControlPc, pc);
    Put(bytes.data(), kDispatchImageBase, frame.image.base);
    // The guest address of the table entry, not a copy of it; zero for a leaf.
    Put(bytes.data(), kDispatchFunctionEntry, frame.entry ? frame.entry->address : 0);
    Put(bytes.data(), kDispatchEstablisherFrame, frame.unwind.establisherFrame);
    Put(bytes.data(), kDispatchTargetIp, targetIp);
    Put(bytes.data(), kDispatchContextRecord, contextRecord);
    Put(bytes.data(), kDispatchLanguageHandler, frame.unwind.handler);
    Put(bytes.data(), kDispatchHandlerData, frame.unwind.handlerData);
    Put(bytes.data(), kDispatchHistoryTable, history);
    Write(process, address, bytes.data(), bytes.size(), "dispatcher context");
}

// Reads the guest's copy, because a handler may have changed the flags since they were written.
std::uint32_t ReadFlags(GuestProcess& process, std::uint64_t record) {
    std::uint32_t flags;
    Read(process, record + kRecordFlags, &flags, sizeof flags, "exception record");
    return flags;
}

}  // namespace

void RaiseGuestException(GuestProcess& process, std::uint32_t code, std::uint32_t flags,
                         std::uint32_t count, std::uint64_t arguments) {
    // Its rip is the return address of the raising call, so the record's exception address is the
    // instruction after that call.
    const X64Context raise = process.CallerContext();
    if (count > kMaxParameters) {
        process.Fail("RaiseException at " + Hex(raise.rip) + " with " + std::to_string(count) +
                     " parameters (at most 15)");
    }
    std::array<std::uint8_t, kRecordBytes> record{};
    Put(record.data(), kRecordCode, code);
    // Other bits are dropped, so a guest cannot start a search with a record that already claims
    // to be unwinding.
    Put(record.data(), kRecordFlags, flags & kNoncontinuable);
    Put(record.data(), kRecordAddress, raise.rip);
    Put(record.data(), kRecordParameterCount, count);
    // With a count of zero the pointer is not read and may be null. The limit above keeps the copy
    // inside the record: 15 parameters take 120 bytes and end exactly at 0x98.
    if (count != 0) {
        Read(process, arguments, record.data() + kRecordParameters, 8u * count,
             "exception arguments");
    }

    // All four blocks are taken before the first handler runs and are reused for each frame of the
    // search.
    StackArea area(raise.gpr[kRsp]);
    const std::uint64_t recordAddress = area.Allocate(kRecordBytes);
    const std::uint64_t originalContext = area.Allocate(kGuestContextBytes);
    const std::uint64_t frameContext = area.Allocate(kGuestContextBytes);
    const std::uint64_t dispatcherContext = area.Allocate(kDispatchBytes);
    Write(process, recordAddress, record.data(), record.size(), "exception record");
    // Written once, so that a handler's edits last until the context is read back to continue
    // execution.
    WriteContext(process, originalContext, raise);

    // Does not return, which is why the checks that call it need no branch for going on.
    const auto unhandled = [&process, code, &raise] {
        char text[40];
        std::snprintf(text, sizeof text, "0x%08" PRIX32, code);
        FailRun(process,
                std::string("unhandled exception ") + text + " raised at " + Hex(raise.rip));
    };
    X64Context context = raise;
    // Numbers the nested calls the walk has left: the first sentinel asks for the innermost
    // continuation, the next for the one outside it.
    std::size_t sentinelsPassed = 0;
    for (int depth = 0; depth < kMaxFrames; ++depth) {
        const std::uint64_t pc = context.rip;
        if (pc == process.ReturnSentinel()) {
            // Raised inside a handler the dispatcher called (a C++ runtime's cleanup handler
            // raises an exception of its own to stop the unwind in progress at its frame): the
            // search goes on in the frame that handler was called for.
            const X64Context* continuation = process.Continuation(sentinelsPassed++);
            if (continuation == nullptr) {
                unhandled();
            }
            // A nested call's stack lies below the code it interrupted, so going on must move rsp
            // up, as for an ordinary frame.
            if (continuation->gpr[kRsp] <= context.gpr[kRsp]) {
                FailRun(process, "the exception raised at " + Hex(raise.rip) +
                                     " continues below the stack it has passed");
            }
            context = *continuation;
            continue;
        }
        ImageUnwindTable image;
        // Code outside the loaded images has no unwind data to follow, so the search ends as
        // unhandled.
        if (!process.FindImage(pc, image)) {
            unhandled();
        }
        // The flag selects handlers registered for exceptions; one registered only for unwinding
        // leaves handler at zero and is passed over.
        const Frame frame = UnwindFrame(process, image, context, kExceptionHandlerFlag);
        if (frame.unwind.handler != 0) {
            // The search shows a handler the caller's registers, already unwound from its frame;
            // UnwindGuest shows it the frame's own. There is no target yet, so the target address
            // is zero.
            WriteContext(process, frameContext, frame.caller);
            WriteDispatcherContext(process, dispatcherContext, frame, pc, 0, frameContext, 0);
            // In the order of the language handler's parameters: record, establisher frame,
            // context, dispatcher context.
            const std::array<std::uint64_t, 4> handlerArguments = {
                recordAddress, frame.unwind.establisherFrame, originalContext, dispatcherContext};
            // The disposition is a 32-bit value, so the upper half of rax is ignored. Passing
            // raise as the continuation lets an unwind started by this handler leave the nested
            // call and reach the frames from the raise upwards. Such an unwind ends in Resume, and
            // this call then does not return.
            const auto disposition = static_cast<std::uint32_t>(
                process.CallGuest(frame.unwind.handler, handlerArguments, area.top(), &raise));
            if (disposition == kContinueExecution) {
                if ((ReadFlags(process, recordAddress) & kNoncontinuable) != 0) {
                    process.Fail("the handler at " + Hex(frame.unwind.handler) +
                                 " continued a noncontinuable exception raised at " +
                                 Hex(raise.rip));
                }
                // Read back from the guest so that registers the handler repaired take effect.
                process.Resume(ReadContext(process, originalContext));
            }
            if (disposition != kContinueSearch) {
                process.Fail("the exception handler at " + Hex(frame.unwind.handler) +
                             " returned disposition " + std::to_string(disposition));
            }
        }
        // The handler declined or there was none: search the next frame up.
        context = frame.caller;
    }
    FailRun(process, "the exception raised at " + Hex(raise.rip) + " passed more than " +
                         std::to_string(kMaxFrames) + " frames");
}

// The stored rip is the return address and rsp lies past it, so resuming the record acts like a
// return from the capture.
void CaptureGuestContext(GuestProcess& process, std::uint64_t context) {
    WriteContext(process, context, process.CallerContext());
}

std::uint64_t LookupGuestFunctionEntry(GuestProcess& process, std::uint64_t pc,
                                       std::uint64_t imageBase, std::uint64_t /*history*/) {
    ImageUnwindTable image;
    std::optional<FunctionEntry> entry;
    // An address outside the images is not an error: the entry stays empty and the result is zero.
    if (process.FindImage(pc, image)) {
        std::string error;
        if (!LookupFunctionEntry(ProcessMemory(process), image, pc, entry, error)) {
            process.Fail(error);
        }
    }
    // A null pointer skips the store. Without an entry zero is stored, even when an image holds
    // pc.
    if (imageBase != 0) {
        WriteValue<std::uint64_t>(process, imageBase, entry ? image.base : 0, "image base");
    }
    return entry ? entry->address : 0;
}

std::uint64_t VirtualUnwindGuest(GuestProcess& process, std::uint32_t type, std::uint64_t imageBase,
                                 std::uint64_t pc, std::uint64_t entry, std::uint64_t context,
                                 std::uint64_t handlerData, std::uint64_t establisherFrame,
                                 std::uint64_t /*contextPointers*/) {
    const ProcessMemory memory(process);
    std::string error;
    FunctionEntry function;
    // A zero entry is the guest's way to ask for a leaf unwind, so nothing is read for it.
    if (entry != 0 && !ReadFunctionEntry(memory, entry, function, error)) {
        process.Fail(error);
    }
    // Kept as raw bytes beside the decoded registers, so that the parts outside the two copied
    // ranges can go back unchanged.
    std::array<std::uint8_t, kGuestContextBytes> bytes;
    Read(process, context, bytes.data(), bytes.size(), "context record");
    X64Context registers = LoadGuestContext(bytes.data());
    FrameUnwind result;
    if (!VirtualUnwind(memory, type, imageBase, pc, entry != 0 ? &function : nullptr, registers,
                       result, error)) {
        process.Fail(error);
    }
    // Only the registers an unwind restores change; the rest of the record stays as it was.
    std::array<std::uint8_t, kGuestContextBytes> unwound;
    StoreGuestContext(registers, unwound.data());
    std::memcpy(bytes.data() + kContextIntegerRegisters, unwound.data() + kContextIntegerRegisters,
                kContextIntegerBytes);
    std::memcpy(bytes.data() + kContextXmm, unwound.data() + kContextXmm, kContextXmmBytes);
    Write(process, context, bytes.data(), bytes.size(), "context record");
    if (establisherFrame != 0) {
        WriteValue(process, establisherFrame, result.establisherFrame, "establisher frame");
    }
    // Without a handler the guest's variable keeps its old value.
    if (handlerData != 0 && result.handler != 0) {
        WriteValue(process, handlerData, result.handlerData, "handler data");
    }
    return result.handler;
}

void UnwindGuest(GuestProcess& process, std::uint64_t targetFrame, std::uint64_t targetIp,
                 std::uint64_t record, std::uint64_t returnValue, std::uint64_t context,
                 std::uint64_t history) {
    // The walk starts at the code that asked for the unwind, which may itself be a handler on a
    // nested stack.
    const X64Context start = process.CallerContext();
    StackArea area(start.gpr[kRsp]);
    // A null record gets one of its own, with the unwind status as its code and the caller as its
    // address.
    if (record == 0) {
        std::array<std::uint8_t, kRecordBytes> fresh{};
        Put(fresh.data(), kRecordCode, kStatusUnwind);
        Put(fresh.data(), kRecordAddress, start.rip);
        record = area.Allocate(kRecordBytes);
        Write(process, record, fresh.data(), fresh.size(), "exception record");
    }
    // The new block needs no contents: it is written before each handler call and before the final
    // resume.
    if (context == 0) {
        context = area.Allocate(kGuestContextBytes);
    }
    const std::uint64_t dispatcherContext = area.Allocate(kDispatchBytes);
    // Computed once; the target bit is added per frame. A record with flags 0x01 gives 0x03 on the
    // way and 0x23 at the target; with a zero target frame it gives 0x07.
    const std::uint32_t flags = (ReadFlags(process, record) & ~(kTargetUnwind | kCollidedUnwind)) |
                                kUnwinding | (targetFrame == 0 ? kExitUnwind : 0);

    X64Context frameContext = start;
    std::size_t sentinelsPassed = 0;
    for (int depth = 0; depth < kMaxFrames; ++depth) {
        const std::uint64_t pc = frameContext.rip;
        if (pc == process.ReturnSentinel()) {
            // The dispatcher's own nested call: the unwind goes on where that call came from.
            const X64Context* continuation = process.Continuation(sentinelsPassed++);
            if (continuation == nullptr) {
                process.Fail("unwind target " + Hex(targetFrame) + " not found (from " +
                             Hex(start.rip) + ")");
            }
            if (continuation->gpr[kRsp] <= frameContext.gpr[kRsp]) {
                process.Fail("the unwind from " + Hex(start.rip) +
                             " continues below the stack it has passed");
            }
            frameContext = *continuation;
            continue;
        }
        ImageUnwindTable image;
        if (!process.FindImage(pc, image)) {
            process.Fail("unwind target " + Hex(targetFrame) + " not found (from " +
                         Hex(start.rip) + ", reached " + Hex(pc) + ")");
        }
        const Frame frame = UnwindFrame(process, image, frameContext, kUnwindHandlerFlag);
        const std::uint64_t establisher = frame.unwind.establisherFrame;
        // Establisher frames rise as the walk goes up the stack, so one above the target shows
        // that no frame matched it. A zero target is exempt, as it would fail at the first frame.
        if (targetFrame != 0 && establisher > targetFrame) {
            process.Fail("the unwind from " + Hex(start.rip) + " passed its target frame " +
                         Hex(targetFrame) + " (at frame " + Hex(establisher) + ")");
        }
        if (frame.unwind.handler != 0) {
            // Stored anew before each handler, so the target bit is seen only by the target
            // frame's handler and an earlier handler's flag changes do not carry over.
            WriteValue(process, record + kRecordFlags,
                       flags | (establisher == targetFrame ? kTargetUnwind : 0),
                       "exception record");
            // The frame's own registers, not its caller's, since cleanup code runs in the function
            // being unwound.
            WriteContext(process, context, frameContext);
            WriteDispatcherContext(process, dispatcherContext, frame, pc, targetIp, context,
                                   history);
            const std::array<std::uint64_t, 4> handlerArguments = {record, establisher, context,
                                                                   dispatcherContext};
            // The continuation is this frame, so an exception or unwind that leaves the handler
            // goes on here and does not repeat the frames already unwound.
            const auto disposition = static_cast<std::uint32_t>(process.CallGuest(
                frame.unwind.handler, handlerArguments, area.top(), &frameContext));
            if (disposition != kContinueSearch) {
                process.Fail("the unwind handler at " + Hex(frame.unwind.handler) +
                             " returned disposition " + std::to_string(disposition));
            }
            // Register changes made by the handler count when this is the target frame; otherwise
            // the caller's registers, worked out before the call, replace them below.
            frameContext = ReadContext(process, context);
        }
        // Checked after the handler, so the target frame's own cleanup runs before control returns
        // to it. The target is not unwound: its registers stay, with only rax and rip replaced.
        if (establisher == targetFrame) {
            X64Context final = frameContext;
            final.gpr[kRax] = returnValue;
            final.rip = targetIp;
            // Leaves the guest's record equal to the registers it resumes with.
            WriteContext(process, context, final);
            process.Resume(final);
        }
        frameContext = frame.caller;
    }
    FailRun(process, "the unwind from " + Hex(start.rip) + " passed more than " +
                         std::to_string(kMaxFrames) + " frames");
}

}  // namespace pe_runner

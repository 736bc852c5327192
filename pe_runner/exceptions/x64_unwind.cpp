/*
 * Works out a caller's registers from the x64 unwind data of an image. LookupFunctionEntry finds
 * the table entry that covers a pc, and VirtualUnwind takes it and either runs the rest of an
 * epilogue on the registers or undoes the prolog from its unwind codes, along chained information,
 * before it pops the return address. All guest data comes in through ReadChecked; a failure sets
 * error and returns false up through each caller. VirtualUnwind works on a copy of the registers
 * and stores it only at the end, so a failed unwind leaves the caller's context as it was.
 */
#include "pe_runner/exceptions/x64_unwind.h"

#include <array>
#include <limits>

#include "pe_runner/hex_text.h"

namespace pe_runner {
namespace {

// Three 32-bit RVAs: begin, end and unwind information.
constexpr std::size_t kFunctionEntryBytes = 12;
// Tested against the flags after they are shifted down from the header byte, as the handler types
// are.
constexpr std::uint8_t kChainInfoFlag = 4;
// Chains longer than this are taken for a loop in malformed information.
constexpr int kMaxChainDepth = 32;
// An epilogue pops at most every integer register once.
constexpr int kMaxEpiloguePops = 16;

// The operation numbers of the unwind format, held in four bits of a code. Numbers not listed are
// rejected by CodeSlots.
enum UnwindOp : std::uint8_t {
    kPushNonvol = 0,
    kAllocLarge = 1,
    kAllocSmall = 2,
    kSetFpreg = 3,
    kSaveNonvol = 4,
    kSaveNonvolFar = 5,
    kEpilog = 6,  // version 2 only: describes an epilogue, nothing to undo
    kSaveXmm128 = 8,
    kSaveXmm128Far = 9,
    kPushMachframe = 10,
};

bool ReadChecked(const GuestMemoryReader& memory, std::uint64_t address, void* out,
                 std::size_t bytes, std::string& error) {
    // Refuses a range that would run past the top of the address space: 8 bytes at
    // 0xFFFFFFFFFFFFFFF8 fail here, before the sum can wrap to zero.
    if (address > std::numeric_limits<std::uint64_t>::max() - bytes ||
        !memory.Read(address, out, bytes)) {
        error = "cannot read " + std::to_string(bytes) + " bytes of guest memory at " +
                Hex(address) + " while unwinding";
        return false;
    }
    return true;
}

bool ReadU64(const GuestMemoryReader& memory, std::uint64_t address, std::uint64_t& value,
             std::string& error) {
    return ReadChecked(memory, address, &value, sizeof value, error);
}

// One UNWIND_INFO with its codes, as read from guest memory.
struct UnwindInfo {
    // Kept to find the data behind the codes and to name the information in errors.
    std::uint64_t address = 0;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::uint8_t prologBytes = 0;
    std::uint8_t codeCount = 0;
    std::uint8_t frameRegister = 0;
    std::uint8_t frameOffset = 0;  // in units of 16 bytes
    // The count is one byte, so 255 codes at most are filled. Entries at or past codeCount may be
    // left from an earlier link of a chain and must not be used.
    std::array<std::uint16_t, 256> codes{};

    // A code packs the prolog offset in its low byte, then four bits of operation and four of
    // operand. 0x4204 is offset 4, operation 2 and operand 4: a small allocation of 8 * 4 + 8 = 40
    // bytes.
    std::uint8_t CodeOffset(int i) const { return codes[i] & 0xFF; }
    std::uint8_t Op(int i) const { return (codes[i] >> 8) & 0x0F; }
    std::uint8_t OpInfo(int i) const { return codes[i] >> 12; }
    // Where the handler RVA or the chained entry follows the codes (padded to an even count).
    std::uint64_t TrailerAddress() const { return address + 4 + 2 * ((codeCount + 1u) & ~1u); }
};

bool ReadUnwindInfo(const GuestMemoryReader& memory, std::uint64_t address, UnwindInfo& info,
                    std::string& error) {
    std::uint8_t header[4];
    if (!ReadChecked(memory, address, header, sizeof header, error)) {
        return false;
    }
    info.address = address;
    // The low three bits are the version and the upper five the flags: 0x09 is version 1 with flag
    // 1, 0x21 is version 1 with the chain flag.
    info.version = header[0] & 7;
    info.flags = header[0] >> 3;
    info.prologBytes = header[1];
    info.codeCount = header[2];
    info.frameRegister = header[3] & 0x0F;
    info.frameOffset = header[3] >> 4;
    if (info.version != 1 && info.version != 2) {
        error = "unwind information at " + Hex(address) + " has unknown version " +
                std::to_string(info.version);
        return false;
    }
    // The chained entry and the handler RVA would take the same place behind the codes, so both at
    // once cannot be read.
    if ((info.flags & kChainInfoFlag) != 0 && (info.flags & ~kChainInfoFlag) != 0) {
        error = "unwind information at " + Hex(address) + " is chained and has a handler";
        return false;
    }
    // Without codes there is nothing more to read, and the information is complete.
    return info.codeCount == 0 ||
           ReadChecked(memory, address + 4, info.codes.data(), 2u * info.codeCount, error);
}

// Slots the code at i takes, or 0 when it is not a valid code.
int CodeSlots(const UnwindInfo& info, int i) {
    // Operands take up slots of their own, so a wrong count would make the next operand be decoded
    // as an operation.
    switch (info.Op(i)) {
        case kPushNonvol:
        case kAllocSmall:
        case kSetFpreg:
            return 1;
        case kAllocLarge:
            // Operand 0 has a scaled 16-bit size in one more slot, operand 1 a full 32-bit size in
            // two; others are invalid.
            return info.OpInfo(i) == 0 ? 2 : info.OpInfo(i) == 1 ? 3 : 0;
        case kSaveNonvol:
        case kSaveXmm128:
            return 2;
        case kSaveNonvolFar:
        case kSaveXmm128Far:
            return 3;
        case kEpilog:
            // Version 1 does not define this operation.
            return info.version == 2 ? 1 : 0;
        case kPushMachframe:
            // The operand only says whether an error code was pushed.
            return info.OpInfo(i) <= 1 ? 1 : 0;
        default:
            return 0;
    }
}

// The low half comes first: slots 0x0000 and 0x0001 give 0x10000. Both must lie within the count,
// which ApplyCodes checks first.
std::uint32_t Slot32(const UnwindInfo& info, int i) {
    return info.codes[i] | static_cast<std::uint32_t>(info.codes[i + 1]) << 16;
}

// Undoes the codes of info that have taken effect at pcOffset. frameBase is what the save
// offsets count from.
bool ApplyCodes(const GuestMemoryReader& memory, const UnwindInfo& info, std::uint64_t pcOffset,
                std::uint64_t frameBase, X64Context& context, bool& machineFrame,
                std::string& error) {
    // A reference into the context, so that each step sees the stack pointer the step before it
    // left. The codes are stored with the last prolog instruction first, so going forward through
    // them undoes the prolog backwards.
    std::uint64_t& rsp = context.gpr[kRsp];
    for (int i = 0; i < info.codeCount;) {
        const int slots = CodeSlots(info, i);
        // Also keeps the operand reads below inside the codes that were read. The zero test comes
        // with it because a zero step would not advance the loop.
        if (slots == 0 || i + slots > info.codeCount) {
            error = "unwind information at " + Hex(info.address) + " has an invalid code " +
                    std::to_string(i);
            return false;
        }
        const int at = i;
        i += slots;
        // A code's offset is the end of its instruction. At pcOffset 1 a push that ends at 1 has
        // run and is undone, while an allocation that ends at 5 is skipped.
        if (info.CodeOffset(at) > pcOffset) {
            continue;  // that prolog instruction has not run yet
        }
        // Named for its main use; depending on the operation it is a register number, a size or a
        // choice of form.
        const unsigned reg = info.OpInfo(at);
        switch (info.Op(at)) {
            case kPushNonvol: {
                std::uint64_t value;
                if (!ReadU64(memory, rsp, value, error)) {
                    return false;
                }
                // The saved value lies at the current rsp, so it is read before the slot is
                // released.
                context.gpr[reg] = value;
                rsp += 8;
                break;
            }
            case kAllocLarge:
                // The short form counts in units of 8 bytes: 0x20 stands for 0x100. The long form
                // is in bytes.
                rsp += reg == 0 ? 8u * info.codes[at + 1] : Slot32(info, at + 1);
                break;
            case kAllocSmall:
                // Covers 8 to 128 bytes, for operands 0 to 15.
                rsp += 8u * reg + 8;
                break;
            case kSetFpreg:
                if (info.frameRegister == 0) {
                    error = "unwind information at " + Hex(info.address) +
                            " sets a frame register it does not name";
                    return false;
                }
                // Taken from the frame register, so stack the function allocated after its prolog
                // is dropped as well. A frame offset of 2 subtracts 32.
                rsp = context.gpr[info.frameRegister] - 16u * info.frameOffset;
                break;
            case kSaveNonvol:
            case kSaveNonvolFar: {
                // A save by move does not change rsp. Its offset counts from the frame base, in
                // units of 8 in the short form and in bytes in the far form.
                const std::uint64_t offset =
                    info.Op(at) == kSaveNonvol ? 8u * info.codes[at + 1] : Slot32(info, at + 1);
                std::uint64_t value;
                if (!ReadU64(memory, frameBase + offset, value, error)) {
                    return false;
                }
                context.gpr[reg] = value;
                break;
            }
            case kSaveXmm128:
            case kSaveXmm128Far: {
                // As for integer registers, but the short form counts in units of 16.
                const std::uint64_t offset =
                    info.Op(at) == kSaveXmm128 ? 16u * info.codes[at + 1] : Slot32(info, at + 1);
                std::uint64_t halves[2];
                if (!ReadChecked(memory, frameBase + offset, halves, sizeof halves, error)) {
                    return false;
                }
                // The low half lies first in memory.
                context.xmm[reg] = Xmm{halves[0], halves[1]};
                break;
            }
            case kEpilog:
                break;
            case kPushMachframe: {
                // RIP, CS, EFLAGS, RSP, SS, after an error code when OpInfo is 1.
                const std::uint64_t frame = rsp + 8u * reg;
                std::uint64_t rip;
                std::uint64_t oldRsp;
                if (!ReadU64(memory, frame, rip, error) ||
                    !ReadU64(memory, frame + 24, oldRsp, error)) {
                    return false;
                }
                // Both rip and rsp come from the frame, so the flag tells VirtualUnwind not to pop
                // a return address as well.
                context.rip = rip;
                rsp = oldRsp;
                machineFrame = true;
                break;
            }
        }
    }
    return true;
}

// Reads code bytes one at a time; a byte that cannot be read ends the match.
class CodeCursor {
public:
    // Cheap to copy: MatchEpilogue looks ahead with a copy and takes it over only when an
    // instruction matched.
    CodeCursor(const GuestMemoryReader& memory, std::uint64_t pc) : memory_(&memory), pc_(pc) {}

    bool Next(std::uint8_t& byte) {
        if (!memory_->Read(pc_, &byte, 1)) {
            return false;
        }
        ++pc_;
        return true;
    }
    bool Peek(std::uint8_t& byte) const { return memory_->Read(pc_, &byte, 1); }
    // Reads sizeof(T) bytes; the type must have the signedness of the operand, or a negative
    // displacement would come out positive.
    template <typename T>
    bool Immediate(T& value) {
        if (!memory_->Read(pc_, &value, sizeof value)) {
            return false;
        }
        pc_ += sizeof value;
        return true;
    }
    std::uint64_t pc() const { return pc_; }

private:
    const GuestMemoryReader* memory_;
    std::uint64_t pc_;
};

// The epilogue that starts at pc, as far as unwinding needs it.
struct Epilogue {
    enum Start { kNone, kAddRsp, kLeaRsp } start = kNone;
    // Has a meaning only when start is not kNone.
    std::int64_t displacement = 0;
    int popCount = 0;
    // Register numbers in the order they are popped, which is the order of their stack slots.
    std::array<unsigned, kMaxEpiloguePops> pops{};
};

// Matches `add rsp, imm` or `lea rsp, [frame register + disp]`, then pops of integer
// registers, then `ret` or a jump out of the function (a tail call).
bool MatchEpilogue(const GuestMemoryReader& memory, std::uint64_t pc, std::uint64_t functionBegin,
                   std::uint64_t functionEnd, unsigned frameRegister, Epilogue& epilogue) {
    // Matching starts at pc, not at the first instruction of the epilogue, so only what is still
    // to run is recorded. The parts already run have released their stack, and undoing the codes
    // would release it twice. An unreadable byte means no match, not an error.
    CodeCursor code(memory, pc);
    std::uint8_t b[3];
    if (!code.Peek(b[0])) {
        return false;
    }
    // Prefixes of a 64-bit instruction; 0x49 also extends the base register. If neither form below
    // fits, code has not moved and the pops are tried from the same place.
    if (b[0] == 0x48 || b[0] == 0x49) {
        CodeCursor probe = code;
        probe.Next(b[0]);
        if (probe.Next(b[1]) && probe.Next(b[2])) {
            // The bytes 48 83 C4 28 are add rsp, 0x28 with an 8-bit operand; 81 in place of 83
            // takes 32 bits.
            if (b[0] == 0x48 && (b[1] == 0x83 || b[1] == 0x81) && b[2] == 0xC4) {
                if (b[1] == 0x83) {
                    std::int8_t imm;
                    if (!probe.Immediate(imm)) {
                        return false;
                    }
                    epilogue.displacement = imm;
                } else {
                    std::int32_t imm;
                    if (!probe.Immediate(imm)) {
                        return false;
                    }
                    epilogue.displacement = imm;
                }
                epilogue.start = Epilogue::kAddRsp;
                code = probe;
            } else if (b[1] == 0x8D && frameRegister != 0) {
                const unsigned mod = b[2] >> 6;
                const unsigned regField = (b[2] >> 3) & 7;
                const unsigned base = (b[2] & 7) | (b[0] == 0x49 ? 8u : 0u);
                // The destination must be rsp and the base the frame register. In 48 8D 65 10 the
                // byte 0x65 splits into 1, 4 and 5: lea rsp, [rbp + 0x10].
                bool match = (mod == 1 || mod == 2) && regField == kRsp && base == frameRegister;
                // These low bits announce a further addressing byte, as for r12; 0x24 is the form
                // without an index.
                if (match && (b[2] & 7) == 4) {
                    std::uint8_t sib;
                    match = probe.Next(sib) && sib == 0x24;
                }
                if (match) {
                    if (mod == 1) {
                        std::int8_t disp;
                        match = probe.Immediate(disp);
                        epilogue.displacement = disp;
                    } else {
                        std::int32_t disp;
                        match = probe.Immediate(disp);
                        epilogue.displacement = disp;
                    }
                }
                // Only a complete match sets start, so a displacement from a failed read has no
                // effect.
                if (match) {
                    epilogue.start = Epilogue::kLeaRsp;
                    code = probe;
                }
            }
        }
    }
    for (;;) {
        std::uint8_t op;
        if (!code.Peek(op)) {
            return false;
        }
        unsigned high = 0;
        CodeCursor probe = code;
        probe.Next(op);
        // The prefix for r8 to r15. It is read through the probe, so if no pop follows it is seen
        // again by the tests after the loop.
        if (op == 0x41) {
            high = 8;
            if (!probe.Next(op)) {
                return false;
            }
        }
        // 0x5C without the prefix is a pop into rsp, which ends the run of pops; with the prefix
        // it is r12.
        if (op < 0x58 || op > 0x5F || (high == 0 && op == 0x5C)) {
            break;
        }
        // Keeps the index inside the array; a longer run is no epilogue.
        if (epilogue.popCount == kMaxEpiloguePops) {
            return false;
        }
        // The bytes 41 5E give 6 | 8 = 14, which is r14.
        epilogue.pops[epilogue.popCount++] = (op - 0x58u) | high;
        code = probe;
    }
    std::uint8_t op;
    if (!code.Next(op)) {
        return false;
    }
    if (op == 0xF3 && code.Next(op) && op == 0xC3) {
        return true;  // rep ret
    }
    if (op == 0xC3) {
        return true;
    }
    if (op == 0xE9 || op == 0xEB) {
        std::int64_t rel = 0;
        if (op == 0xE9) {
            std::int32_t rel32;
            if (!code.Immediate(rel32)) {
                return false;
            }
            rel = rel32;
        } else {
            std::int8_t rel8;
            if (!code.Immediate(rel8)) {
                return false;
            }
            rel = rel8;
        }
        // The distance counts from the end of the jump: E9 with 0x100 at 0x1000 goes to 0x1105.
        // That is a tail call if the function ends at 0x1080, but a jump within the body if it
        // ends at 0x1200.
        const std::uint64_t target = code.pc() + static_cast<std::uint64_t>(rel);
        return target < functionBegin || target >= functionEnd;
    }
    // Steps over a prefix in front of an indirect jump.
    if (op >= 0x40 && op <= 0x4F && !code.Next(op)) {
        return false;
    }
    if (op == 0xFF) {
        std::uint8_t modrm;
        if (!code.Next(modrm)) {
            return false;
        }
        const unsigned mod = modrm >> 6;
        const unsigned regField = (modrm >> 3) & 7;
        // Field 4 makes it a jump. Accepted are a target in a register, as in FF E0, and one
        // loaded relative to rip, as in FF 25; other memory forms do not count.
        return regField == 4 && (mod == 3 || (mod == 0 && (modrm & 7) == 5));
    }
    return false;
}

bool UnwindEpilogue(const GuestMemoryReader& memory, const Epilogue& epilogue,
                    unsigned frameRegister, X64Context& context, std::string& error) {
    // Does what the rest of the epilogue would do: rsp first, then the pops. For add rsp, 0x28 and
    // pop rbx at rsp 0x1000, rbx comes from 0x1028 and rsp ends at 0x1030, where the return
    // address lies.
    std::uint64_t& rsp = context.gpr[kRsp];
    if (epilogue.start == Epilogue::kAddRsp) {
        // A negative displacement becomes a large unsigned value, and the sum wraps to the lower
        // address.
        rsp += static_cast<std::uint64_t>(epilogue.displacement);
    } else if (epilogue.start == Epilogue::kLeaRsp) {
        rsp = context.gpr[frameRegister] + static_cast<std::uint64_t>(epilogue.displacement);
    }
    for (int i = 0; i < epilogue.popCount; ++i) {
        std::uint64_t value;
        if (!ReadU64(memory, rsp, value, error)) {
            return false;
        }
        context.gpr[epilogue.pops[i]] = value;
        rsp += 8;
    }
    return true;
}

// Has the effect of ret, so it must come after all other stack has been released.
bool PopReturnAddress(const GuestMemoryReader& memory, X64Context& context, std::string& error) {
    std::uint64_t rip;
    if (!ReadU64(memory, context.gpr[kRsp], rip, error)) {
        return false;
    }
    context.rip = rip;
    context.gpr[kRsp] += 8;
    return true;
}

bool ParseEntry(const std::uint32_t (&fields)[3], std::uint64_t address, FunctionEntry& entry,
                std::string& error) {
    entry = FunctionEntry{address, fields[0], fields[1], fields[2]};
    // An empty or reversed range is refused, so later code can rely on begin lying before end.
    if (entry.endRva <= entry.beginRva) {
        error = "function table entry at " + Hex(address) + " covers no code";
        return false;
    }
    return true;
}

}  // namespace

// Used for entries reached by address: one the guest passes in, one another entry refers to, and
// one a chain ends in.
bool ReadFunctionEntry(const GuestMemoryReader& memory, std::uint64_t address, FunctionEntry& entry,
                       std::string& error) {
    std::uint32_t fields[3];
    return ReadChecked(memory, address, fields, sizeof fields, error) &&
           ParseEntry(fields, address, entry, error);
}

bool LookupFunctionEntry(const GuestMemoryReader& memory, const ImageUnwindTable& image,
                         std::uint64_t pc, std::optional<FunctionEntry>& entry,
                         std::string& error) {
    // True with an empty entry means that no function covers pc, which the callers treat as a
    // leaf; false is kept for bad or unreadable tables.
    entry.reset();
    // The first test keeps the subtraction from wrapping for an address below the image.
    if (pc < image.base || pc - image.base >= image.size) {
        return true;
    }
    // Added in 64 bits, so that two large 32-bit fields cannot wrap and pass.
    if (static_cast<std::uint64_t>(image.functionsRva) + image.functionsBytes > image.size) {
        error = "the function table of the image at " + Hex(image.base) + " lies outside it";
        return false;
    }
    const auto rva = static_cast<std::uint32_t>(pc - image.base);
    const std::uint64_t table = image.base + image.functionsRva;
    std::size_t low = 0;
    // A partial entry at the end is left out by the division.
    std::size_t high = image.functionsBytes / kFunctionEntryBytes;
    // Relies on entries sorted by address without overlap. With ranges from 0x1000, 0x1040 to
    // 0x10A0 and 0x2000, RVA 0x1050 is found at once in the middle one; 0x1800 goes right, then
    // left, and ends with no entry.
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const std::uint64_t address = table + middle * kFunctionEntryBytes;
        std::uint32_t fields[3];
        if (!ReadChecked(memory, address, fields, sizeof fields, error)) {
            return false;
        }
        if (rva < fields[0]) {
            high = middle;
        } else if (rva >= fields[1]) {
            low = middle + 1;
        } else {
            FunctionEntry found;
            if (!ParseEntry(fields, address, found, error)) {
                return false;
            }
            // Unwind information is aligned, so the low bit is free to mark a reference. The entry
            // referred to replaces this one, its address included.
            if ((found.unwindRva & 1) != 0) {
                // Stands for another entry; that one must be a real entry.
                const std::uint64_t target = image.base + (found.unwindRva & ~1u);
                if ((found.unwindRva & ~1u) > image.size - kFunctionEntryBytes ||
                    !ReadFunctionEntry(memory, target, found, error)) {
                    // Tells a failed range check from a failed read, which has set its own
                    // message. This needs error to be empty on entry.
                    if (error.empty()) {
                        error = "function table entry at " + Hex(address) +
                                " refers to an entry outside the image";
                    }
                    return false;
                }
                // A single step is allowed, so references cannot form a loop.
                if ((found.unwindRva & 1) != 0) {
                    error = "function table entry at " + Hex(address) +
                            " refers to an entry that refers on";
                    return false;
                }
            }
            entry = found;
            return true;
        }
    }
    return true;
}

bool VirtualUnwind(const GuestMemoryReader& memory, std::uint32_t handlerType,
                   std::uint64_t imageBase, std::uint64_t pc, const FunctionEntry* entry,
                   X64Context& context, FrameUnwind& result, std::string& error) {
    X64Context unwound = context;
    // Clears an earlier handler; the paths that return without naming one rely on it.
    result = FrameUnwind{};
    // A leaf function moves neither rsp nor the saved registers, so its return address is at the
    // top of the stack.
    if (entry == nullptr) {
        result.establisherFrame = unwound.gpr[kRsp];
        if (!PopReturnAddress(memory, unwound, error)) {
            return false;
        }
        context = unwound;
        return true;
    }

    UnwindInfo info;
    if (!ReadUnwindInfo(memory, imageBase + entry->unwindRva, info, error)) {
        return false;
    }
    const std::uint64_t functionBegin = imageBase + entry->beginRva;
    // A pc below begin gives the highest offset, so all codes count as run. This matters for
    // chained entries, whose code may lie elsewhere: the primary prolog was finished before the
    // chained part was entered.
    const auto offsetIn = [pc](std::uint64_t begin) {
        return pc >= begin ? pc - begin : std::numeric_limits<std::uint64_t>::max();
    };
    const std::uint64_t pcOffset = offsetIn(functionBegin);
    // With a prolog of 5 bytes offset 4 is inside and 5 is not. Chained information is treated as
    // past the prolog.
    const bool inProlog = pcOffset < info.prologBytes && (info.flags & kChainInfoFlag) == 0;

    // The establisher frame: the frame register less its offset once it is set, else rsp.
    result.establisherFrame = unwound.gpr[kRsp];
    if (info.frameRegister != 0) {
        bool frameSet = !inProlog;
        // Inside the prolog the frame register still holds the caller's value until its set
        // instruction has run, so the codes are searched for it.
        for (int i = 0; inProlog && i < info.codeCount; i += CodeSlots(info, i)) {
            if (CodeSlots(info, i) == 0) {
                // Without the break a step of zero would repeat forever.
                break;  // ApplyCodes reports it
            }
            frameSet = frameSet || (info.Op(i) == kSetFpreg && info.CodeOffset(i) <= pcOffset);
        }
        if (frameSet) {
            result.establisherFrame = unwound.gpr[info.frameRegister] - 16u * info.frameOffset;
        }
    }

    // Prologs are left out, since no epilogue can start there. A frame in its epilogue reports no
    // handler.
    if (!inProlog) {
        Epilogue epilogue;
        if (MatchEpilogue(memory, pc, functionBegin, imageBase + entry->endRva, info.frameRegister,
                          epilogue)) {
            if (!UnwindEpilogue(memory, epilogue, info.frameRegister, unwound, error) ||
                !PopReturnAddress(memory, unwound, error)) {
                return false;
            }
            context = unwound;
            return true;
        }
    }

    bool machineFrame = false;
    // Recomputed for each link against that link's own function, while the frame base stays the
    // same for the whole chain.
    std::uint64_t offset = pcOffset;
    for (int depth = 0;; ++depth) {
        if (!ApplyCodes(memory, info, offset, result.establisherFrame, unwound, machineFrame,
                        error)) {
            return false;
        }
        if ((info.flags & kChainInfoFlag) == 0) {
            break;
        }
        if (depth == kMaxChainDepth) {
            error = "unwind information at " + Hex(info.address) + " chains too deep";
            return false;
        }
        FunctionEntry chained;
        // The chained entry itself is stored behind the codes. Three codes are padded to four, so
        // it starts at 4 + 8 = 12 bytes into the information. Reading the next link overwrites
        // info.
        if (!ReadFunctionEntry(memory, info.TrailerAddress(), chained, error) ||
            !ReadUnwindInfo(memory, imageBase + chained.unwindRva, info, error)) {
            return false;
        }
        offset = offsetIn(imageBase + chained.beginRva);
    }
    // A machine frame has already supplied rip and rsp.
    if (!machineFrame && !PopReturnAddress(memory, unwound, error)) {
        return false;
    }

    // The primary information (the end of the chain) names the handler.
    if (!inProlog && (info.flags & handlerType) != 0) {
        // Not reached in a prolog, where the function's handler does not apply yet, nor for a
        // handler of a type that was not asked for.
        std::uint32_t handlerRva;
        if (!ReadChecked(memory, info.TrailerAddress(), &handlerRva, sizeof handlerRva, error)) {
            return false;
        }
        result.handler = imageBase + handlerRva;
        // The handler's own data follows its 4-byte RVA directly; only its address is passed on.
        result.handlerData = info.TrailerAddress() + 4;
    }
    // All reads have succeeded, so the caller's registers can now be replaced.
    context = unwound;
    return true;
}

}  // namespace pe_runner

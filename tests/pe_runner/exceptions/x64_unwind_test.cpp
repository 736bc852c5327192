/*
 * Runs the x64 unwinder over hand-built functions and stacks and compares the result with what the
 * caller's state must be. One table-driven test lays out a function, its stack words, the code at
 * the pc and the starting registers, unwinds a single frame and checks the whole context, the
 * establisher frame and the handler. Further tests cover handler selection, chained information,
 * function table lookup and the refusal of malformed input. Each case gets its own fake memory, so
 * nothing written for one reaches another.
 */
#include "pe_runner/exceptions/x64_unwind.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/pe_runner/exceptions/fake_guest_memory.h"

namespace pe_runner {
namespace {

using testing::Code;
using testing::FakeImage;
using testing::FakeMemory;
using testing::UnwindLayout;
using namespace testing;  // the kOp names

// Stack words, rsp and the establisher frame are all given as offsets from here, which keeps the
// cases readable.
constexpr std::uint64_t kStack = 0x7FF00000;  // the frame's stack base; rsp counts from it
constexpr std::uint32_t kFunctionRva = 0x1000;
constexpr std::uint32_t kFunctionEnd = 0x1100;
constexpr std::uint64_t kReturn = 0x140005555;

using Registers = std::vector<std::pair<unsigned, std::uint64_t>>;

// Designated initializers name the fields in declaration order, so a new field must be placed with
// that in mind. The defaults describe the usual case: a pc at 0x40, past the prologs used here,
// rsp at the frame base and no handler reported.
struct UnwindCase {
    const char* name;
    UnwindLayout layout{};
    std::uint32_t pcOffset = 0x40;
    std::vector<std::uint8_t> code{};  // at the pc
    std::int64_t rsp = 0;              // from kStack
    Registers registers{};
    // Words not listed read as zero.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{};  // words at kStack + offset
    // Expected.
    std::int64_t callerRsp = 0;
    // Only registers that need a definite value are listed. The others must come out exactly as
    // they went in.
    Registers callerRegisters{};
    std::vector<std::pair<unsigned, Xmm>> callerXmm{};
    // From kStack, like rsp. Zero fits a frame whose base is kStack.
    std::int64_t establisher = 0;
    bool handler = false;
    std::uint64_t callerRip = kReturn;
    bool leaf = false;
};

// push rbp; push rbx; sub rsp, 0x28
UnwindLayout PushesAndSmallAllocation(unsigned flags = 0) {
    UnwindLayout layout;
    layout.flags = flags;
    layout.handlerRva = 0x3000;
    layout.prologBytes = 6;
    // Codes run from the last prolog step to the first, since that is the order of undoing them. A
    // small allocation is info * 8 + 8 bytes, so 4 stands for 0x28. That leaves rbx at 0x28, rbp
    // at 0x30 and the return address at 0x38.
    layout.codes = {Code(6, kOpAllocSmall, 4), Code(2, kOpPushNonvol, kRbx),
                    Code(1, kOpPushNonvol, kRbp)};
    return layout;
}

// push rbp; sub rsp, 0x40; lea rbp, [rsp + 0x20]
UnwindLayout FrameRegister() {
    UnwindLayout layout;
    layout.prologBytes = 10;
    layout.frameRegister = kRbp;
    layout.frameOffset = 2;
    // Info 7 allocates 7 * 8 + 8 = 0x40 bytes. The frame offset of 2 means 0x20, so the frame base
    // is rbp - 0x20 wherever rsp has gone since.
    layout.codes = {Code(10, kOpSetFpreg, 0), Code(5, kOpAllocSmall, 7),
                    Code(1, kOpPushNonvol, kRbp)};
    return layout;
}

// push rbx; sub rsp, 0x20; mov [rsp + 0x18], rdi, with an exception handler. An epilogue restores
// rdi before it starts, so rdi tells whether the prolog codes or the epilogue were unwound.
UnwindLayout SavedBeforeEpilogue() {
    UnwindLayout layout;
    layout.flags = 1;
    layout.handlerRva = 0x3000;
    layout.prologBytes = 10;
    // The slot after the save is its offset divided by 8: 3 stands for 0x18. With an allocation of
    // 3 * 8 + 8 = 0x20, rbx lies at 0x20 and the return address at 0x28.
    layout.codes = {Code(10, kOpSaveNonvol, kRdi), 3, Code(5, kOpAllocSmall, 3),
                    Code(1, kOpPushNonvol, kRbx)};
    return layout;
}

std::vector<UnwindCase> Cases() {
    std::vector<UnwindCase> cases;
    cases.push_back({.name = "pushes and a small allocation",
                     .layout = PushesAndSmallAllocation(1),
                     .stack = {{0x28, 0xB0B}, {0x30, 0xB9B}, {0x38, kReturn}},
                     .callerRsp = 0x40,
                     .callerRegisters = {{kRbx, 0xB0B}, {kRbp, 0xB9B}},
                     .handler = true});
    // At offset 2 both pushes have run but the allocation, which ends at 6, has not. Only codes
    // with an offset up to 2 are undone, so rbx is popped straight from rsp. The handler is not
    // reported while the prolog is unfinished.
    cases.push_back({.name = "pc part-way through the prolog",
                     .layout = PushesAndSmallAllocation(1),
                     .pcOffset = 2,
                     .stack = {{0, 0xB0B}, {8, 0xB9B}, {0x10, kReturn}},
                     .callerRsp = 0x18,
                     .callerRegisters = {{kRbx, 0xB0B}, {kRbp, 0xB9B}},
                     .handler = false});
    // Nothing has run yet, so rsp still points at the return address and rbx keeps its value.
    cases.push_back({.name = "pc at the function's first instruction",
                     .layout = PushesAndSmallAllocation(1),
                     .pcOffset = 0,
                     .registers = {{kRbx, 0x1111}},
                     .stack = {{0, kReturn}},
                     .callerRsp = 8,
                     .callerRegisters = {{kRbx, 0x1111}}});
    {
        UnwindLayout layout;  // push rsi; sub rsp, 0x1F8
        layout.prologBytes = 8;
        // With info 0 a single slot holds the size divided by 8, here 0x3F.
        layout.codes = {Code(8, kOpAllocLarge, 0), 0x1F8 / 8, Code(1, kOpPushNonvol, kRsi)};
        cases.push_back({.name = "large allocation with a 16-bit size",
                         .layout = layout,
                         .stack = {{0x1F8, 0x5151}, {0x200, kReturn}},
                         .callerRsp = 0x208,
                         .callerRegisters = {{kRsi, 0x5151}}});
    }
    {
        UnwindLayout layout;  // sub rsp, 0x12340
        layout.prologBytes = 7;
        // With info 1 the size is unscaled and split over two slots, low half first: 0x0001 << 16
        // | 0x2340 = 0x12340.
        layout.codes = {Code(7, kOpAllocLarge, 1), 0x2340, 0x0001};
        cases.push_back({.name = "large allocation with a 32-bit size",
                         .layout = layout,
                         .stack = {{0x12340, kReturn}},
                         .callerRsp = 0x12348});
    }
    // rsp has moved 0x100 below the frame, so unwinding has to start from rbp - 0x20 = kStack.
    // Popping relative to rsp would read zeros.
    cases.push_back({.name = "frame register with an offset, below it a dynamic allocation",
                     .layout = FrameRegister(),
                     .rsp = -0x100,
                     .registers = {{kRbp, kStack + 0x20}},
                     .stack = {{0x40, 0xCA11}, {0x48, kReturn}},
                     .callerRsp = 0x50,
                     .callerRegisters = {{kRbp, 0xCA11}}});
    // At offset 5 the allocation is done but rbp has not been set up, so its 0x1234 belongs to the
    // caller's side and must not serve as a frame base. Here rsp is the base.
    cases.push_back({.name = "pc in the prolog before the frame register is set",
                     .layout = FrameRegister(),
                     .pcOffset = 5,
                     .registers = {{kRbp, 0x1234}},
                     .stack = {{0x40, 0xCA11}, {0x48, kReturn}},
                     .callerRsp = 0x50,
                     .callerRegisters = {{kRbp, 0xCA11}}});
    {
        UnwindLayout layout;  // sub rsp, 0x38; mov [rsp + 0x20], rsi; mov [rsp + 0x28], rdi
        layout.prologBytes = 14;
        // Slots 5 and 4 scale by 8 to 0x28 and 0x20. Moves do not change rsp, so only the
        // allocation of 6 * 8 + 8 = 0x38 leads to the return address.
        layout.codes = {Code(14, kOpSaveNonvol, kRdi), 5, Code(9, kOpSaveNonvol, kRsi), 4,
                        Code(4, kOpAllocSmall, 6)};
        cases.push_back({.name = "nonvolatile registers saved with moves",
                         .layout = layout,
                         .stack = {{0x20, 0x5151}, {0x28, 0xD1D1}, {0x38, kReturn}},
                         .callerRsp = 0x40,
                         .callerRegisters = {{kRsi, 0x5151}, {kRdi, 0xD1D1}}});
        // At offset 9 the save of rsi has just completed and that of rdi, ending at 14, has not.
        // The 0xD1D1 in rdi's slot is bait: the register must keep 0x7777.
        cases.push_back({.name = "a save not yet made is not restored",
                         .layout = layout,
                         .pcOffset = 9,
                         .registers = {{kRdi, 0x7777}},
                         .stack = {{0x20, 0x5151}, {0x28, 0xD1D1}, {0x38, kReturn}},
                         .callerRsp = 0x40,
                         .callerRegisters = {{kRsi, 0x5151}, {kRdi, 0x7777}}});
    }
    {
        // push rbp; sub rsp, 0x30; lea rbp, [rsp + 0x10]; mov [rbp + 0x10], rbx
        UnwindLayout layout;
        layout.prologBytes = 14;
        layout.frameRegister = kRbp;
        layout.frameOffset = 1;
        // The frame base is rbp - 0x10 = kStack, and slot 4 puts rbx at base + 0x20. Counted from
        // the lowered rsp it would be kStack - 0x60, which holds zero.
        layout.codes = {Code(14, kOpSaveNonvol, kRbx), 4, Code(10, kOpSetFpreg, 0),
                        Code(5, kOpAllocSmall, 5), Code(1, kOpPushNonvol, kRbp)};
        cases.push_back({.name = "saves count from the frame base, not from a moved rsp",
                         .layout = layout,
                         .rsp = -0x80,
                         .registers = {{kRbp, kStack + 0x10}},
                         .stack = {{0x20, 0xBB}, {0x30, 0xCA11}, {0x38, kReturn}},
                         .callerRsp = 0x40,
                         .callerRegisters = {{kRbx, 0xBB}, {kRbp, 0xCA11}}});
    }
    {
        // sub rsp, 0x48; movaps [rsp + 0x20], xmm6; movaps [rsp + 0x30], xmm15
        UnwindLayout layout;
        layout.prologBytes = 15;
        // Slots for xmm saves scale by 16, not 8: 3 stands for 0x30 and 2 for 0x20. Each register
        // takes two stack words, low half first.
        layout.codes = {Code(15, kOpSaveXmm128, 15), 3, Code(9, kOpSaveXmm128, 6), 2,
                        Code(4, kOpAllocSmall, 8)};
        cases.push_back(
            {.name = "saved xmm registers",
             .layout = layout,
             .stack =
                 {{0x20, 0x6060}, {0x28, 0x6161}, {0x30, 0xF0F0}, {0x38, 0xF1F1}, {0x48, kReturn}},
             .callerRsp = 0x50,
             .callerXmm = {{6, Xmm{0x6060, 0x6161}}, {15, Xmm{0xF0F0, 0xF1F1}}}});
    }
    {
        // sub rsp, 0x20010; mov [rsp + 0x10008], rbx; movaps [rsp + 0x18000], xmm7
        UnwindLayout layout;
        layout.prologBytes = 23;
        // Far saves carry an unscaled 32-bit offset, low half first: 0x8000 and 0x0001 make
        // 0x18000 for xmm7, 0x0008 and 0x0001 make 0x10008 for rbx. The allocation reads the same
        // way as 0x20010.
        layout.codes = {Code(23, kOpSaveXmm128Far, 7),    0x8000, 0x0001,
                        Code(15, kOpSaveNonvolFar, kRbx), 0x0008, 0x0001,
                        Code(7, kOpAllocLarge, 1),        0x0010, 0x0002};
        cases.push_back(
            {.name = "far saves and a 32-bit allocation",
             .layout = layout,
             .stack = {{0x10008, 0xBB}, {0x18000, 0x77}, {0x18008, 0x78}, {0x20010, kReturn}},
             .callerRsp = 0x20018,
             .callerRegisters = {{kRbx, 0xBB}},
             .callerXmm = {{7, Xmm{0x77, 0x78}}}});
    }
    {
        // A machine frame with an error code, then sub rsp, 0x20.
        UnwindLayout layout;
        layout.prologBytes = 4;
        // Undoing the allocation of 0x20 leaves rsp at the error code, which info 1 says is
        // present, so rip is at 0x28 and the old rsp at 0x40. Both are taken from the frame as
        // they stand: the return address at 0x5000 is there to show that nothing more is popped.
        layout.codes = {Code(4, kOpAllocSmall, 3), Code(0, kOpPushMachframe, 1)};
        cases.push_back({.name = "machine frame with an error code",
                         .layout = layout,
                         .pcOffset = 0x10,
                         .stack = {{0x20, 0xE4404},
                                   {0x28, 0x140007777},
                                   {0x30, 0x33},
                                   {0x38, 0x202},
                                   {0x40, kStack + 0x5000},
                                   {0x5000, kReturn}},
                         .callerRsp = 0x5000,
                         .callerRip = 0x140007777});
    }
    {
        UnwindLayout layout = PushesAndSmallAllocation();
        layout.version = 2;
        // Epilogue codes come before the prolog codes in the array. They describe no stack change,
        // so the result must equal that of the same layout in version 1.
        layout.codes.insert(layout.codes.begin(),
                            {Code(4, kOpEpilog, 1), Code(0x20, kOpEpilog, 0)});
        cases.push_back({.name = "version 2 epilogue codes are skipped",
                         .layout = layout,
                         .stack = {{0x28, 0xB0B}, {0x30, 0xB9B}, {0x38, kReturn}},
                         .callerRsp = 0x40,
                         .callerRegisters = {{kRbx, 0xB0B}, {kRbp, 0xB9B}}});
    }
    // Epilogues: the saved rdi of SavedBeforeEpilogue is not restored from the stack.
    cases.push_back({.name = "epilogue from add rsp, imm32",
                     .layout = SavedBeforeEpilogue(),
                     .code = {0x48, 0x81, 0xC4, 0x20, 0, 0, 0, 0x5B, 0xC3},
                     .registers = {{kRdi, 0xD1}},
                     .stack = {{0x18, 0xBAD}, {0x20, 0xB0B}, {0x28, kReturn}},
                     .callerRsp = 0x30,
                     .callerRegisters = {{kRbx, 0xB0B}, {kRdi, 0xD1}}});
    // The bytes are add rsp, 0x20; pop rbx; rep ret. The 0xBAD at 0x18 would land in rdi if the
    // prolog codes were applied. The layout has a handler, yet none is expected, because a pc in
    // an epilogue reports none.
    cases.push_back({.name = "epilogue from add rsp, imm8 with a rep ret",
                     .layout = SavedBeforeEpilogue(),
                     .code = {0x48, 0x83, 0xC4, 0x20, 0x5B, 0xF3, 0xC3},
                     .registers = {{kRdi, 0xD1}},
                     .stack = {{0x18, 0xBAD}, {0x20, 0xB0B}, {0x28, kReturn}},
                     .callerRsp = 0x30,
                     .callerRegisters = {{kRbx, 0xB0B}, {kRdi, 0xD1}}});
    // The allocation is already released, so the pops start at rsp. The pops of r12 and r15 have
    // no counterpart in the prolog codes, so their values can only come from following the
    // instructions.
    cases.push_back({.name = "epilogue at its pops",
                     .layout = SavedBeforeEpilogue(),
                     .code = {0x5B, 0x41, 0x5C, 0x41, 0x5F, 0xC3},
                     .stack = {{0, 0xB0B}, {8, 0x1212}, {0x10, 0x1515}, {0x18, kReturn}},
                     .callerRsp = 0x20,
                     .callerRegisters = {{kRbx, 0xB0B}, {kR12, 0x1212}, {kR15, 0x1515}}});
    // The jump starts at rva 0x1045 and ends at 0x104A, so a displacement of 0x1000 leads to
    // 0x204A, past the function's end at 0x1100. Leaving the function makes it a tail call, and
    // the stack then looks as it would before a ret.
    cases.push_back({.name = "epilogue ending in a tail jump out of the function",
                     .layout = SavedBeforeEpilogue(),
                     .code = {0x48, 0x83, 0xC4, 0x20, 0x5B, 0xE9, 0x00, 0x10, 0x00, 0x00},
                     .registers = {{kRdi, 0xD1}},
                     .stack = {{0x18, 0xBAD}, {0x20, 0xB0B}, {0x28, kReturn}},
                     .callerRsp = 0x30,
                     .callerRegisters = {{kRbx, 0xB0B}, {kRdi, 0xD1}}});
    // The bytes after the pop are jmp [rip + 0x10] with a REX.W prefix. Its target is not compared
    // with the function's range, as the memory it would be loaded from holds zero.
    cases.push_back({.name = "an indirect tail jump ends an epilogue",
                     .layout = SavedBeforeEpilogue(),
                     .code = {0x5B, 0x48, 0xFF, 0x25, 0x10, 0, 0, 0},
                     .registers = {{kRdi, 0xD1}},
                     .stack = {{0, 0xB0B}, {8, kReturn}},
                     .callerRsp = 0x10,
                     .callerRegisters = {{kRbx, 0xB0B}, {kRdi, 0xD1}}});
    // The short jump with displacement 0 goes to the next instruction, rva 0x1047, still inside
    // the function. The add and pop before it therefore count as ordinary code: the prolog codes
    // are undone, rdi is loaded from 0x18 and the handler is reported.
    cases.push_back({.name = "a jump inside the function ends no epilogue",
                     .layout = SavedBeforeEpilogue(),
                     .code = {0x48, 0x83, 0xC4, 0x20, 0x5B, 0xEB, 0x00},
                     .registers = {{kRdi, 0xD1}},
                     .stack = {{0x18, 0xD1D1}, {0x20, 0xB0B}, {0x28, kReturn}},
                     .callerRsp = 0x30,
                     .callerRegisters = {{kRbx, 0xB0B}, {kRdi, 0xD1D1}},
                     .handler = true});
    {
        UnwindLayout layout = FrameRegister();
        // The new save has the highest offset, so it goes first. Its slot at 0x30 holds 0xBAD in
        // the lea case below, which must not reach rbx.
        layout.codes.insert(layout.codes.begin(), {Code(14, kOpSaveNonvol, kRbx), 0x30 / 8});
        layout.prologBytes = 14;
        // The lea sets rsp to rbp + 0x20 = kStack + 0x40, which skips the dynamic area. Then rbp
        // is popped from 0x40 and the return address from 0x48.
        cases.push_back({.name = "epilogue from lea rsp, [frame register + disp]",
                         .layout = layout,
                         .code = {0x48, 0x8D, 0x65, 0x20, 0x5D, 0xC3},
                         .rsp = -0x100,
                         .registers = {{kRbp, kStack + 0x20}, {kRbx, 0xB1}},
                         .stack = {{0x30, 0xBAD}, {0x40, 0xCA11}, {0x48, kReturn}},
                         .callerRsp = 0x50,
                         .callerRegisters = {{kRbp, 0xCA11}, {kRbx, 0xB1}}});
        // The pop has already given rbp back its caller's value, but the establisher frame is
        // still computed from it as rbp - 0x20. The result, 0xCA11 - 0x20, is no real frame
        // address. kStack is subtracted because the test adds it again.
        cases.push_back({.name = "epilogue at its ret, the frame register restored",
                         .layout = layout,
                         .code = {0xC3},
                         .rsp = 0x48,
                         .registers = {{kRbp, 0xCA11}, {kRbx, 0xB1}},
                         .stack = {{0x48, kReturn}},
                         .callerRsp = 0x50,
                         .callerRegisters = {{kRbp, 0xCA11}, {kRbx, 0xB1}},
                         .establisher = 0xCA11 - 0x20 - static_cast<std::int64_t>(kStack)});
    }
    // Without an entry there are no codes to undo: the return address is taken from rsp, which
    // moves up by 8, and the other registers stay as they are.
    cases.push_back({.name = "a leaf function without an entry",
                     .registers = {{kRbx, 0x1111}},
                     .stack = {{0, kReturn}},
                     .callerRsp = 8,
                     .callerRegisters = {{kRbx, 0x1111}},
                     .leaf = true});
    return cases;
}

// A plain helper and not a gtest fixture, so a loop can build a fresh one for each case.
class UnwindFixture {
public:
    // The stack region reaches from 1 MiB below kStack to 0x40000 above it. That covers the
    // lowered rsp values and the largest frame, which ends at 0x20018.
    UnwindFixture() : image_(memory_) { memory_.Map(kStack - 0x100000, 0x140000); }

    FakeMemory& memory() { return memory_; }
    FakeImage& image() { return image_; }

    // The entry of a function at kFunctionRva described by layout.
    FunctionEntry AddFunction(const UnwindLayout& layout) {
        const std::uint32_t info = image_.AddUnwindInfo(layout);
        const std::uint32_t index = image_.AddFunction(kFunctionRva, kFunctionEnd, info);
        FunctionEntry entry;
        std::string error;
        // The entry is read back from the table, so its address field is a real one. EXPECT is
        // used because gtest's ASSERT macros cannot return from a function that yields a value.
        EXPECT_TRUE(ReadFunctionEntry(memory_, image_.TableAddress(index), entry, error)) << error;
        return entry;
    }

private:
    // Must be declared before image_, whose constructor maps the image into it.
    FakeMemory memory_;
    FakeImage image_;
};

TEST(X64UnwindTest, UnwindsOneFrame) {
    for (const UnwindCase& test : Cases()) {
        SCOPED_TRACE(test.name);
        UnwindFixture fixture;
        const std::uint64_t pc = FakeImage::kBase + kFunctionRva + test.pcOffset;
        std::optional<FunctionEntry> entry;
        if (!test.leaf) {
            entry = fixture.AddFunction(test.layout);
        }
        // Without code the pc points at zero bytes, which begin no epilogue, so the prolog codes
        // decide.
        if (!test.code.empty()) {
            fixture.memory().PutBytes(pc, test.code);
        }
        for (const auto& [offset, value] : test.stack) {
            fixture.memory().Put(kStack + offset, value);
        }
        X64Context context;
        // Each register gets its own marker value, so a register overwritten by mistake or swapped
        // with another shows up in the comparison.
        for (unsigned i = 0; i < 16; ++i) {
            context.gpr[i] = 0xC0DE0000 + i;
            context.xmm[i] = Xmm{0xAA00 + i, 0xBB00 + i};
        }
        context.rip = pc;
        // A negative offset converts to unsigned and wraps, which still yields the intended lower
        // address: -0x100 gives 0x7FEFFF00.
        context.gpr[kRsp] = kStack + test.rsp;
        for (const auto& [reg, value] : test.registers) {
            context.gpr[reg] = value;
        }

        // Taken before the call, as the unwinder changes the context in place. Starting from the
        // input means that any register a case does not list is required to be unchanged.
        X64Context expected = context;
        expected.rip = test.callerRip;
        expected.gpr[kRsp] = kStack + test.callerRsp;
        for (const auto& [reg, value] : test.callerRegisters) {
            expected.gpr[reg] = value;
        }
        for (const auto& [reg, value] : test.callerXmm) {
            expected.xmm[reg] = value;
        }

        FrameUnwind result;
        std::string error;
        // Both handler kinds are requested, so a missing handler is due to the pc or the layout
        // and not to the request. A null entry marks a leaf function.
        ASSERT_TRUE(VirtualUnwind(fixture.memory(), kExceptionHandlerFlag | kUnwindHandlerFlag,
                                  FakeImage::kBase, pc, entry ? &*entry : nullptr, context, result,
                                  error))
            << error;
        EXPECT_EQ(context, expected);
        EXPECT_EQ(result.establisherFrame, kStack + test.establisher);
        if (test.handler) {
            EXPECT_EQ(result.handler, FakeImage::kBase + test.layout.handlerRva);
            // The low half holds the rva of the information, so only the tag in the high half is
            // compared.
            EXPECT_EQ(fixture.memory().Get<std::uint32_t>(result.handlerData) & 0xFFFF0000,
                      0xDA7A0000u);
        } else {
            EXPECT_EQ(result.handler, 0u);
        }
    }
}

TEST(X64UnwindTest, ReportsOnlyTheRequestedHandlerKind) {
    UnwindFixture fixture;
    // Flag 2 marks an unwind handler only. Asking for exception handlers, or for none, must
    // therefore return 0 although the information names a handler.
    const FunctionEntry entry = fixture.AddFunction(PushesAndSmallAllocation(2));
    fixture.memory().Put(kStack + 0x38, kReturn);
    const std::uint64_t pc = FakeImage::kBase + kFunctionRva + 0x40;
    for (const auto& [type, handler] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{
             {kExceptionHandlerFlag, 0}, {kUnwindHandlerFlag, FakeImage::kBase + 0x3000}, {0, 0}}) {
        // Built anew on each pass, since a successful unwind leaves the caller's state in it. The
        // saved rbx and rbp read as zero and are not checked here.
        X64Context context;
        context.gpr[kRsp] = kStack;
        FrameUnwind result;
        std::string error;
        ASSERT_TRUE(VirtualUnwind(fixture.memory(), type, FakeImage::kBase, pc, &entry, context,
                                  result, error))
            << error;
        EXPECT_EQ(result.handler, handler) << "type " << type;
    }
}

TEST(X64UnwindTest, AppliesChainedInformationAndTakesThePrimaryHandler) {
    FakeMemory memory;
    FakeImage image(memory);
    memory.Map(kStack, 0x1000);
    // The primary: push rbp; sub rsp, 0x30, with a handler.
    UnwindLayout primary;
    primary.flags = 1;
    primary.handlerRva = 0x3000;
    primary.prologBytes = 5;
    primary.codes = {Code(5, kOpAllocSmall, 5), Code(1, kOpPushNonvol, kRbp)};
    // The primary goes in first: its table entry is copied into the part's information, and the
    // table must be in address order.
    const std::uint32_t primaryInfo = image.AddUnwindInfo(primary);
    const std::uint32_t primaryIndex = image.AddFunction(0x1000, 0x1040, primaryInfo);
    // A part of the function further on that also saves rbx.
    UnwindLayout part;
    part.flags = 4;
    part.prologBytes = 5;
    // Describes only the save at 5 * 8 = 0x28. The allocation and the push of rbp come from the
    // primary, whose codes apply in full even though the pc lies outside its range.
    part.codes = {Code(5, kOpSaveNonvol, kRbx), 0x28 / 8};
    part.chainedFunction = primaryIndex;
    const std::uint32_t partIndex = image.AddFunction(0x1040, 0x1080, image.AddUnwindInfo(part));

    memory.Put(kStack + 0x28, std::uint64_t{0xB0B});
    memory.Put(kStack + 0x30, std::uint64_t{0xCA11});
    memory.Put(kStack + 0x38, kReturn);
    std::optional<FunctionEntry> entry;
    std::string error;
    const std::uint64_t pc = FakeImage::kBase + 0x1050;
    ASSERT_TRUE(LookupFunctionEntry(memory, image.Table(), pc, entry, error)) << error;
    ASSERT_TRUE(entry.has_value());
    // Lookup returns the part's own entry. Following the chain is left to the unwinder.
    EXPECT_EQ(entry->address, image.TableAddress(partIndex));

    X64Context context;
    context.gpr[kRsp] = kStack;
    FrameUnwind result;
    ASSERT_TRUE(VirtualUnwind(memory, kExceptionHandlerFlag, FakeImage::kBase, pc, &*entry, context,
                              result, error))
        << error;
    EXPECT_EQ(context.rip, kReturn);
    // The part moves nothing, then the primary releases 0x30, pops rbp at 0x30 and returns through
    // 0x38.
    EXPECT_EQ(context.gpr[kRsp], kStack + 0x40);
    EXPECT_EQ(context.gpr[kRbx], 0xB0Bu);
    EXPECT_EQ(context.gpr[kRbp], 0xCA11u);
    EXPECT_EQ(result.handler, FakeImage::kBase + 0x3000);
    // The full word is compared, so the data must come from the primary's information and not from
    // the part's.
    EXPECT_EQ(memory.Get<std::uint32_t>(result.handlerData), 0xDA7A0000u | primaryInfo);
}

// Unwind information that makes no sense is refused with an error, the context untouched.
TEST(X64UnwindTest, RefusesMalformedInformation) {
    struct Malformed {
        const char* name;
        UnwindLayout layout;
        std::uint64_t rsp = kStack;
    };
    std::vector<Malformed> cases;
    {
        UnwindLayout layout = PushesAndSmallAllocation();
        layout.version = 3;
        cases.push_back({"unknown version", layout});
    }
    {
        UnwindLayout layout;
        // Info 0 needs one slot for the size, but the header counts only the code itself. The
        // padding slot that follows in memory must not be taken for it.
        layout.codes = {Code(0, kOpAllocLarge, 0)};
        cases.push_back({"a code missing its slot", layout});
    }
    {
        UnwindLayout layout;
        // A far offset needs two slots and the count leaves room for one.
        layout.codes = {Code(0, kOpSaveNonvolFar, kRbx), 0x10};
        cases.push_back({"a far save missing its second slot", layout});
    }
    for (unsigned op : {7u, 11u, 15u}) {
        UnwindLayout layout;
        // Plenty of slots follow, so the refusal comes from the operation and not from a missing
        // operand.
        layout.codes = {Code(0, op, 0), 0, 0, 0};
        cases.push_back({"an unknown operation", layout});
    }
    {
        UnwindLayout layout;
        layout.codes = {Code(0, kOpEpilog, 0)};
        cases.push_back({"an epilogue code in version 1", layout});
    }
    {
        UnwindLayout layout;
        // Only forms 0 and 1 exist. Two slots are supplied so that the form is the sole error.
        layout.codes = {Code(0, kOpAllocLarge, 2), 0, 0};
        cases.push_back({"a large allocation of unknown form", layout});
    }
    {
        UnwindLayout layout;
        layout.codes = {Code(0, kOpPushMachframe, 2)};
        cases.push_back({"a machine frame of unknown form", layout});
    }
    {
        UnwindLayout layout;
        // The header's frame register is 0, which means none, so there is nothing to take the
        // frame base from.
        layout.codes = {Code(0, kOpSetFpreg, 0)};
        cases.push_back({"a frame register that is not named", layout});
    }
    {
        UnwindLayout layout = PushesAndSmallAllocation();
        // Chained information takes its handler from the primary, so flag 4 does not combine with
        // 1 or 2. No function has been added, so the copied entry is all zeros.
        layout.flags = 4 | 1;
        layout.chainedFunction = 0;
        cases.push_back({"chained information with a handler", layout});
    }
    {
        UnwindLayout layout = PushesAndSmallAllocation();
        layout.codeCount = 200;  // codes run past the image
        cases.push_back({"codes past the end of memory", layout});
    }
    // The information is valid here. Only rsp points at an address no region covers.
    cases.push_back({"a stack that cannot be read", PushesAndSmallAllocation(), 0x1000});

    for (const Malformed& test : cases) {
        SCOPED_TRACE(test.name);
        FakeMemory memory;
        FakeImage image(memory);
        memory.Map(kStack, 0x1000);
        memory.Put(kStack + 0x38, kReturn);
        // Information placed at the very end of the image, so that overlong codes leave it.
        const std::uint32_t infoRva = test.layout.codeCount ? FakeImage::kSize - 16 : 0;
        // Filled in by hand, as these cases concern the unwind information and not the table.
        // Nothing is written at the table address it names.
        FunctionEntry entry{image.TableAddress(0), kFunctionRva, kFunctionEnd,
                            infoRva != 0 ? infoRva : image.AddUnwindInfo(test.layout)};
        if (infoRva != 0) {
            // Only the header is written. It claims 200 slots, 400 bytes, while 12 bytes of the
            // image remain after it.
            memory.PutBytes(FakeImage::kBase + infoRva,
                            {1, 6, static_cast<std::uint8_t>(*test.layout.codeCount), 0});
        }
        X64Context context;
        context.gpr[kRsp] = test.rsp;
        context.rip = FakeImage::kBase + kFunctionRva + 0x40;
        // Kept for the comparison below: a failure part-way through the codes must not leave
        // half-restored registers behind.
        const X64Context before = context;
        FrameUnwind result;
        std::string error;
        EXPECT_FALSE(VirtualUnwind(memory, kExceptionHandlerFlag, FakeImage::kBase, context.rip,
                                   &entry, context, result, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(context, before);
    }
}

TEST(X64UnwindTest, RefusesAChainThatLoops) {
    FakeMemory memory;
    FakeImage image(memory);
    memory.Map(kStack, 0x1000);
    // The entry names the information at 0x8000, which chains back to that same entry.
    const std::uint32_t index = image.AddFunction(kFunctionRva, kFunctionEnd, 0x8000);
    UnwindLayout layout;
    layout.flags = 4;
    // Info 0 releases 8 bytes, so each round of the loop would also move rsp.
    layout.codes = {Code(0, kOpAllocSmall, 0)};
    layout.chainedFunction = index;
    // The entry was written before the information existed, so the address it names has to be
    // where the first information lands.
    ASSERT_EQ(image.AddUnwindInfo(layout), 0x8000u);
    FunctionEntry entry;
    std::string error;
    ASSERT_TRUE(ReadFunctionEntry(memory, image.TableAddress(index), entry, error));
    X64Context context;
    context.gpr[kRsp] = kStack;
    FrameUnwind result;
    EXPECT_FALSE(VirtualUnwind(memory, 0, FakeImage::kBase, FakeImage::kBase + kFunctionRva + 8,
                               &entry, context, result, error));
    // The message must name the chain. Otherwise a failure for some other reason, such as running
    // off the mapped stack, would pass as well.
    EXPECT_NE(error.find("chain"), std::string::npos) << error;
}

TEST(X64UnwindTest, LooksUpFunctionEntries) {
    FakeMemory memory;
    FakeImage image(memory);
    image.AddFunction(0x1000, 0x1040, 0x8000);
    image.AddFunction(0x1040, 0x1080, 0x8010);
    image.AddFunction(0x1100, 0x1200, 0x8020);
    // Stands for entry 2.
    image.AddFunction(0x1300, 0x1400, (FakeImage::kTableRva + 2 * 12) | 1);
    const ImageUnwindTable table = image.Table();

    const std::uint64_t none = ~std::uint64_t{0};
    // Ends are exclusive: 0x103F belongs to entry 0 and 0x1040 to entry 1. 0x1090 falls in the gap
    // after entry 1. 0x1350 lies in entry 3, whose unwind field is 0x9018 with the low bit set, so
    // the lookup answers with entry 2, found at rva 0x9018.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> lookups = {
        {FakeImage::kBase + 0x0FFF, none},
        {FakeImage::kBase + 0x1000, 0},
        {FakeImage::kBase + 0x103F, 0},
        {FakeImage::kBase + 0x1040, 1},
        {FakeImage::kBase + 0x1090, none},
        {FakeImage::kBase + 0x11FF, 2},
        {FakeImage::kBase + 0x1200, none},
        {FakeImage::kBase + 0x1350, 2},
        {FakeImage::kBase + 0x1400, none},
        {FakeImage::kBase - 0x1000, none},
        {FakeImage::kBase + FakeImage::kSize + 0x1000, none},
    };
    for (const auto& [pc, index] : lookups) {
        std::optional<FunctionEntry> entry;
        std::string error;
        // A pc that no entry covers is a normal answer: the call succeeds and leaves the entry
        // empty. False is kept for tables that cannot be used.
        ASSERT_TRUE(LookupFunctionEntry(memory, table, pc, entry, error)) << error;
        if (index == none) {
            EXPECT_FALSE(entry.has_value()) << std::hex << pc;
        } else {
            ASSERT_TRUE(entry.has_value()) << std::hex << pc;
            EXPECT_EQ(entry->address, image.TableAddress(static_cast<std::uint32_t>(index)));
            // Entries 0 to 2 were given information 0x10 apart, so index 2 must yield 0x8020 for
            // the redirected lookup too.
            EXPECT_EQ(entry->unwindRva, 0x8000u + 0x10 * index);
        }
    }
}

TEST(X64UnwindTest, RefusesMalformedFunctionTables) {
    struct BadTable {
        const char* name;
        std::vector<std::array<std::uint32_t, 3>> entries;  // begin, end, unwind data
        std::uint32_t tableBytes = 0;                       // 0: the entries'
    };
    // The rva of entry 1. With its low bit set it makes entry 0 stand for that one.
    const std::uint32_t second = FakeImage::kTableRva + 12;
    const std::vector<BadTable> cases = {
        {"an entry that stands for one outside the image", {{0x1000, 0x1100, 0xFFFFFFF1}}},
        {"an entry that stands for one that stands on",
         {{0x1000, 0x1100, second | 1}, {0x2000, 0x2100, FakeImage::kTableRva | 1}}},
        {"an entry that stands for one that covers no code",
         {{0x1000, 0x1100, second | 1}, {0x2000, 0x2000, 0x8000}}},
        {"a table larger than the image", {{0x1000, 0x1100, 0x8000}}, 0x20000},
    };
    for (const BadTable& test : cases) {
        SCOPED_TRACE(test.name);
        FakeMemory memory;
        FakeImage image(memory);
        for (const auto& [begin, end, unwind] : test.entries) {
            image.AddFunction(begin, end, unwind);
        }
        ImageUnwindTable table = image.Table();
        // Replaces only the claimed size; the entries stay as they were added.
        if (test.tableBytes != 0) {
            table.functionsBytes = test.tableBytes;
        }
        std::optional<FunctionEntry> entry;
        std::string error;
        // The pc is the start of the first entry in each case, so the lookup has to deal with that
        // entry's redirection or with the table's size.
        EXPECT_FALSE(LookupFunctionEntry(memory, table, FakeImage::kBase + 0x1000, entry, error));
        EXPECT_FALSE(error.empty());
    }
    // A table the image claims but memory does not hold.
    FakeMemory memory;
    // Only the first 0x2000 bytes are mapped, so the table at rva 0x9000 lies within the claimed
    // image size but cannot be read.
    memory.Map(FakeImage::kBase, 0x2000);
    const ImageUnwindTable table{FakeImage::kBase, 0x10000, 0x9000, 12 * 4};
    std::optional<FunctionEntry> entry;
    std::string error;
    EXPECT_FALSE(LookupFunctionEntry(memory, table, FakeImage::kBase + 0x1000, entry, error));
    // The error should give the address that failed. The table's four entries run from 0x140009000
    // to 0x14000902F, so this prefix fits whichever one is read first.
    EXPECT_NE(error.find("0x140009"), std::string::npos) << error;
}

}  // namespace
}  // namespace pe_runner

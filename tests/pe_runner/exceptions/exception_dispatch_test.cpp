#include "pe_runner/exceptions/exception_dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/pe_runner/exceptions/fake_guest_memory.h"

namespace pe_runner {
namespace {

using testing::Code;
using testing::FakeImage;
using testing::FakeMemory;
using testing::UnwindLayout;
using namespace testing;  // the kOp names

// How the fake process ends a run or resumes the guest: by throwing these through the dispatcher.
struct Resumed {
    X64Context context;
};
struct Failed {
    std::string message;
};

using HandlerArguments = std::array<std::uint64_t, 4>;

// A process whose guest functions are host lambdas. A nested call runs its function as a leaf
// at its address: its return address (the sentinel) is at the rsp it sees as its caller context.
class FakeProcess final : public GuestProcess {
public:
    using Function = std::function<std::uint64_t(FakeProcess&, const HandlerArguments&)>;

    // What a language handler was called with.
    struct Call {
        std::uint64_t handler = 0;
        std::uint32_t code = 0;
        std::uint32_t flags = 0;
        std::uint64_t establisher = 0;
        std::uint64_t controlPc = 0;
        std::uint64_t targetIp = 0;
        X64Context dispatcherContextRecord;
        HandlerArguments arguments{};
        std::uint64_t stackTop = 0;
    };

    FakeProcess() : image(memory) {}

    bool ReadMemory(std::uint64_t address, void* out, std::size_t bytes) const override {
        return memory.Read(address, out, bytes);
    }
    bool WriteMemory(std::uint64_t address, const void* data, std::size_t bytes) override {
        return memory.Write(address, data, bytes);
    }
    bool FindImage(std::uint64_t address, ImageUnwindTable& table) const override {
        if (address < FakeImage::kBase || address - FakeImage::kBase >= FakeImage::kSize) {
            return false;
        }
        table = image.Table();
        return true;
    }
    X64Context CallerContext() const override { return caller; }

    std::uint64_t CallGuest(std::uint64_t address, std::span<const std::uint64_t> arguments,
                            std::uint64_t stackTop, const X64Context* continuation) override {
        const auto function = functions.find(address);
        if (function == functions.end() || arguments.size() != 4) {
            Fail("no guest function at " + std::to_string(address));
        }
        HandlerArguments args;
        std::copy(arguments.begin(), arguments.end(), args.begin());
        const std::uint64_t dispatcher = args[3];
        std::array<std::uint8_t, kGuestContextBytes> record;
        memory.Read(memory.Get(dispatcher + 0x28), record.data(), record.size());
        calls.push_back(Call{address, memory.Get<std::uint32_t>(args[0]),
                             memory.Get<std::uint32_t>(args[0] + 4), args[1],
                             memory.Get(dispatcher), memory.Get(dispatcher + 0x20),
                             LoadGuestContext(record.data()), args, stackTop});

        const std::uint64_t entryRsp = ((stackTop - 0x20) & ~std::uint64_t{15}) - 8;
        memory.Put(entryRsp, ReturnSentinel());
        // Undone however the call ends: by returning, by a resume or by a failure.
        struct Nesting {
            FakeProcess& process;
            X64Context saved;
            ~Nesting() {
                process.continuations_.pop_back();
                process.caller = saved;
            }
        } nesting{*this, caller};
        continuations_.push_back(continuation != nullptr ? std::optional(*continuation)
                                                         : std::nullopt);
        caller.rip = address + 0x10;
        caller.gpr[kRsp] = entryRsp;
        return function->second(*this, args);
    }

    std::uint64_t ReturnSentinel() const override { return 0x5E471E1000; }

    const X64Context* Continuation(std::size_t fromInnermost) const override {
        if (fromInnermost >= continuations_.size()) {
            return nullptr;
        }
        const auto& continuation = continuations_[continuations_.size() - 1 - fromInnermost];
        return continuation ? &*continuation : nullptr;
    }

    [[noreturn]] void Resume(const X64Context& context) override { throw Resumed{context}; }
    [[noreturn]] void Fail(const std::string& message) override { throw Failed{message}; }

    FakeMemory memory;
    FakeImage image;
    std::map<std::uint64_t, Function> functions;
    std::vector<Call> calls;
    X64Context caller;

private:
    std::vector<std::optional<X64Context>> continuations_;
};

constexpr std::uint64_t kBase = FakeImage::kBase;
constexpr std::uint64_t kStackTop = 0x7FF00000;
constexpr std::uint64_t kStackBottom = 0x7FE00000;
constexpr std::uint32_t kGccException = 0x20474343;
constexpr std::uint64_t kCatcherHandler = kBase + 0x3000;
constexpr std::uint64_t kCleanupHandler = kBase + 0x3100;
constexpr std::uint64_t kLandingPad = kBase + 0x1080;
constexpr std::uint64_t kCleanupPad = kBase + 0x1180;
constexpr std::uint64_t kObject = 0x0B1EC7;
constexpr std::uint64_t kSelector = 0x5E1;
constexpr std::uint64_t kCleanupSelector = 0xC1EA;
constexpr std::size_t kContextRdx = 0x88;

// Three frames, innermost first: a raiser (push rbx; sub rsp, 0x20) called by a function with a
// cleanup (push rbp; push rsi; sub rsp, 0x30; lea rbp, [rsp + 0x20]) called by a function with
// a catch (push rdi; sub rsp, 0x20) called by a leaf outside any function entry, which returns
// out of the image.
class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() {
        process.memory.Map(kStackBottom, kStackTop - kStackBottom);
        UnwindLayout catcher;
        catcher.flags = 3;
        catcher.handlerRva = 0x3000;
        catcher.prologBytes = 5;
        catcher.codes = {Code(5, kOpAllocSmall, 3), Code(1, kOpPushNonvol, kRdi)};
        process.image.AddFunction(0x1000, 0x1100, process.image.AddUnwindInfo(catcher));
        UnwindLayout cleanup;
        cleanup.flags = 2;
        cleanup.handlerRva = 0x3100;
        cleanup.prologBytes = 11;
        cleanup.frameRegister = kRbp;
        cleanup.frameOffset = 2;
        cleanup.codes = {Code(11, kOpSetFpreg, 0), Code(6, kOpAllocSmall, 5),
                         Code(2, kOpPushNonvol, kRsi), Code(1, kOpPushNonvol, kRbp)};
        process.image.AddFunction(0x1100, 0x1200, process.image.AddUnwindInfo(cleanup));
        UnwindLayout raiser;
        raiser.prologBytes = 5;
        raiser.codes = {Code(5, kOpAllocSmall, 3), Code(1, kOpPushNonvol, kRbx)};
        process.image.AddFunction(0x1200, 0x1300, process.image.AddUnwindInfo(raiser));

        std::uint64_t rsp = kStackTop - 0x100;
        const auto push = [&](std::uint64_t value) {
            rsp -= 8;
            process.memory.Put(rsp, value);
        };
        push(0x10000);  // the leaf's return address, outside the image
        push(kBase + 0x2010);
        push(0x7D1);  // the leaf's rdi
        rsp -= 0x20;
        catcherRsp = rsp;
        push(kBase + 0x1050);
        push(0xB90);  // the catcher's rbp and rsi
        push(0x51);
        rsp -= 0x30;
        cleanupRsp = rsp;
        push(kBase + 0x1150);
        push(0xB7);  // the rbx of the catcher and of the cleanup function
        rsp -= 0x20;

        for (unsigned i = 0; i < 16; ++i) {
            raise.gpr[i] = 0xC0DE0000 + i;
        }
        raise.rip = kBase + 0x1250;
        raise.gpr[kRsp] = rsp;
        raise.gpr[kRbx] = 0xF0B;
        raise.gpr[kRbp] = cleanupRsp + 0x20;
        raise.gpr[kRsi] = 0xF15;
        raise.gpr[kRdi] = 0xF2D;
        process.caller = raise;

        // The catcher's registers at its call.
        atCatch = raise;
        atCatch.rip = kLandingPad;
        atCatch.gpr[kRsp] = catcherRsp;
        atCatch.gpr[kRbx] = 0xB7;
        atCatch.gpr[kRbp] = 0xB90;
        atCatch.gpr[kRsi] = 0x51;
        atCatch.gpr[kRax] = kObject;
        atCatch.gpr[kRdx] = kSelector;

        // The cleanup's registers at its pad, when an unwind stops there.
        atCleanup = raise;
        atCleanup.rip = kCleanupPad;
        atCleanup.gpr[kRsp] = cleanupRsp;
        atCleanup.gpr[kRbx] = 0xB7;
        atCleanup.gpr[kRax] = kObject;
        atCleanup.gpr[kRdx] = kCleanupSelector;
    }

    // A language handler as a C++ runtime's: on the target frame it sets rdx; in the search
    // phase it takes the exception when catches is set, unwinding to landingPad.
    FakeProcess::Function Personality(bool catches, std::uint64_t landingPad,
                                      std::uint64_t selector) {
        return [=](FakeProcess& p, const HandlerArguments& args) -> std::uint64_t {
            const std::uint32_t flags = p.memory.Get<std::uint32_t>(args[0] + 4);
            if (flags & 0x20) {
                p.memory.Put(p.memory.Get(args[3] + 0x28) + kContextRdx, selector);
                return 1;
            }
            if ((flags & 2) || !catches) {
                return 1;
            }
            UnwindGuest(p, args[1], landingPad, args[0], kObject, args[2],
                        p.memory.Get(args[3] + 0x40));
        };
    }

    X64Context ResumedContext(const std::function<void()>& run) {
        try {
            run();
        } catch (const Resumed& resumed) {
            return resumed.context;
        } catch (const Failed& failed) {
            ADD_FAILURE() << "the run failed: " << failed.message;
            return {};
        }
        ADD_FAILURE() << "neither resumed nor failed";
        return {};
    }

    std::string FailureOf(const std::function<void()>& run) {
        try {
            run();
        } catch (const Failed& failed) {
            return failed.message;
        } catch (const Resumed&) {
            ADD_FAILURE() << "resumed";
            return {};
        }
        ADD_FAILURE() << "neither resumed nor failed";
        return {};
    }

    void Raise(std::uint32_t flags = 0, std::uint32_t count = 0, std::uint64_t arguments = 0) {
        RaiseGuestException(process, kGccException, flags, count, arguments);
    }

    FakeProcess process;
    X64Context raise;
    X64Context atCatch;
    X64Context atCleanup;
    std::uint64_t catcherRsp = 0;
    std::uint64_t cleanupRsp = 0;
};

TEST_F(DispatchTest, SearchFindsTheCatchAndTheUnwindRunsTheCleanups) {
    process.functions[kCatcherHandler] = Personality(true, kLandingPad, kSelector);
    process.functions[kCleanupHandler] = Personality(false, 0, 0);
    const std::uint64_t parameters = kStackTop - 0x80;
    process.memory.Put(parameters, std::uint64_t{0xA1});
    process.memory.Put(parameters + 8, std::uint64_t{0xA2});

    EXPECT_EQ(ResumedContext([&] { Raise(0, 2, parameters); }), atCatch);

    ASSERT_EQ(process.calls.size(), 3u);
    const auto& search = process.calls[0];
    EXPECT_EQ(search.handler, kCatcherHandler);
    EXPECT_EQ(search.code, kGccException);
    EXPECT_EQ(search.flags, 0u);
    EXPECT_EQ(search.establisher, catcherRsp);
    EXPECT_EQ(search.controlPc, kBase + 0x1050);
    // The record, its parameters and the contexts lie below the raiser's stack, the handler's
    // stack below them.
    const std::uint64_t record = search.arguments[0];
    EXPECT_EQ(process.memory.Get(record + 0x10), raise.rip);
    EXPECT_EQ(process.memory.Get<std::uint32_t>(record + 0x18), 2u);
    EXPECT_EQ(process.memory.Get(record + 0x20), 0xA1u);
    EXPECT_EQ(process.memory.Get(record + 0x28), 0xA2u);
    for (std::uint64_t structure :
         {search.arguments[0], search.arguments[2], search.arguments[3]}) {
        EXPECT_LT(structure, raise.gpr[kRsp]);
        EXPECT_GE(structure, search.stackTop);
    }
    EXPECT_EQ(search.stackTop % 16, 0u);
    // The search shows the frame's caller: its rsp is the frame's CFA.
    EXPECT_EQ(search.dispatcherContextRecord.gpr[kRsp], catcherRsp + 0x30);
    EXPECT_EQ(search.dispatcherContextRecord.rip, kBase + 0x2010);
    EXPECT_EQ(search.dispatcherContextRecord.gpr[kRdi], 0x7D1u);

    const auto& cleanup = process.calls[1];
    EXPECT_EQ(cleanup.handler, kCleanupHandler);
    EXPECT_EQ(cleanup.flags, 2u);
    EXPECT_EQ(cleanup.establisher, cleanupRsp);
    EXPECT_EQ(cleanup.controlPc, kBase + 0x1150);
    EXPECT_EQ(cleanup.targetIp, kLandingPad);
    // The unwind shows the frame itself, in the buffer the unwind's caller gave.
    EXPECT_EQ(cleanup.arguments[2], search.arguments[2]);
    EXPECT_EQ(cleanup.dispatcherContextRecord.gpr[kRsp], cleanupRsp);
    EXPECT_EQ(cleanup.dispatcherContextRecord.rip, kBase + 0x1150);

    const auto& target = process.calls[2];
    EXPECT_EQ(target.handler, kCatcherHandler);
    EXPECT_EQ(target.flags, 0x22u);
    EXPECT_EQ(target.establisher, catcherRsp);
}

TEST_F(DispatchTest, ACleanupThatUnwindsItselfRestartsAtItsFrame) {
    process.functions[kCatcherHandler] = Personality(true, kLandingPad, kSelector);
    // In the unwind phase the cleanup's handler unwinds to its own frame, from inside.
    process.functions[kCleanupHandler] = [](FakeProcess& p, const HandlerArguments& args) {
        const std::uint32_t flags = p.memory.Get<std::uint32_t>(args[0] + 4);
        if (flags & 0x20) {
            p.memory.Put(p.memory.Get(args[3] + 0x28) + kContextRdx, kCleanupSelector);
            return std::uint64_t{1};
        }
        UnwindGuest(p, args[1], kCleanupPad, args[0], kObject, args[2], 0);
    };

    EXPECT_EQ(ResumedContext([&] { Raise(); }), atCleanup);

    ASSERT_EQ(process.calls.size(), 3u);
    EXPECT_EQ(process.calls[1].handler, kCleanupHandler);
    EXPECT_EQ(process.calls[1].flags, 2u);
    EXPECT_EQ(process.calls[2].handler, kCleanupHandler);
    EXPECT_EQ(process.calls[2].flags, 0x22u);
    EXPECT_EQ(process.calls[2].establisher, cleanupRsp);
}

// A C++ runtime stops an unwind at a frame with a cleanup by raising an exception of its own
// from the cleanup's unwind handler: its search goes on in the frame being unwound, whose
// handler then unwinds to itself.
TEST_F(DispatchTest, AnExceptionRaisedByAnUnwindHandlerSearchesOnFromItsFrame) {
    constexpr std::uint32_t kCollide = 0x21474343;
    // The cleanup function's handler takes part in the search too.
    const std::uint64_t cleanupInfo =
        kBase + process.memory.Get<std::uint32_t>(process.image.TableAddress(1) + 8);
    process.memory.Put<std::uint8_t>(cleanupInfo, 1 | 3 << 3);
    process.functions[kCatcherHandler] = Personality(true, kLandingPad, kSelector);
    process.functions[kCleanupHandler] = [](FakeProcess& p,
                                            const HandlerArguments& args) -> std::uint64_t {
        const std::uint32_t code = p.memory.Get<std::uint32_t>(args[0]);
        const std::uint32_t flags = p.memory.Get<std::uint32_t>(args[0] + 4);
        if (flags & 0x20) {
            p.memory.Put(p.memory.Get(args[3] + 0x28) + kContextRdx, kCleanupSelector);
            return 1;
        }
        if (flags & 2) {
            // The parameters: the object, this frame, the cleanup, in the handler's home area.
            const std::uint64_t parameters = p.CallerContext().gpr[kRsp] + 8;
            p.memory.Put(parameters, kObject);
            p.memory.Put(parameters + 8, args[1]);
            p.memory.Put(parameters + 16, kCleanupPad);
            RaiseGuestException(p, kCollide, 1, 3, parameters);
        }
        if (code == kCollide && p.memory.Get(args[0] + 0x28) == args[1]) {
            UnwindGuest(p, args[1], p.memory.Get(args[0] + 0x30), args[0], kObject, args[2], 0);
        }
        return 1;
    };

    EXPECT_EQ(ResumedContext([&] { Raise(); }), atCleanup);

    std::vector<std::pair<std::uint64_t, std::uint32_t>> calls;
    for (const auto& call : process.calls) {
        calls.emplace_back(call.handler, call.code == kCollide ? call.flags | 0x100 : call.flags);
    }
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {
        {kCleanupHandler, 0},             // the search passes the cleanup
        {kCatcherHandler, 0},             // and finds the catch
        {kCleanupHandler, 2},             // the unwind reaches the cleanup, which raises
        {kCleanupHandler, 0x101},         // the search of that exception finds the cleanup's frame
        {kCleanupHandler, 0x100 | 0x23},  // which is the target of the unwind it starts
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(process.calls[3].establisher, cleanupRsp);
}

TEST_F(DispatchTest, GuestCodeUnwindsOnAfterACleanup) {
    process.functions[kCatcherHandler] = Personality(true, kLandingPad, kSelector);
    process.functions[kCleanupHandler] = Personality(false, 0, 0);
    // The cleanup has run and unwinds on from its frame, with a record of its own and no
    // context buffer.
    X64Context afterCleanup = raise;
    afterCleanup.rip = kBase + 0x1160;
    afterCleanup.gpr[kRsp] = cleanupRsp;
    afterCleanup.gpr[kRbx] = 0xB7;
    process.caller = afterCleanup;
    const std::uint64_t record = cleanupRsp + 0x08;  // in the cleanup's locals
    process.memory.Put<std::uint32_t>(record, kGccException);
    process.memory.Put<std::uint32_t>(record + 4, 1);

    EXPECT_EQ(ResumedContext(
                  [&] { UnwindGuest(process, catcherRsp, kLandingPad, record, kObject, 0, 0); }),
              atCatch);
    ASSERT_EQ(process.calls.size(), 2u);
    EXPECT_EQ(process.calls[0].handler, kCleanupHandler);
    EXPECT_EQ(process.calls[0].flags, 3u);
    EXPECT_EQ(process.calls[1].handler, kCatcherHandler);
    EXPECT_EQ(process.calls[1].flags, 0x23u);
    EXPECT_EQ(process.calls[1].arguments[0], record);
}

TEST_F(DispatchTest, AnUnwindWithoutARecordMakesOne) {
    process.functions[kCatcherHandler] = Personality(false, 0, 0);
    process.functions[kCleanupHandler] = Personality(false, 0, 0);
    X64Context resumed =
        ResumedContext([&] { UnwindGuest(process, catcherRsp, kLandingPad, 0, kObject, 0, 0); });
    EXPECT_EQ(resumed.rip, kLandingPad);
    EXPECT_EQ(resumed.gpr[kRsp], catcherRsp);
    ASSERT_EQ(process.calls.size(), 2u);
    EXPECT_EQ(process.calls[0].code, 0xC0000027u);
    EXPECT_EQ(process.calls[0].flags, 2u);
    EXPECT_EQ(process.calls[1].flags, 0x22u);
}

TEST_F(DispatchTest, FailsWhatCannotBeDispatched) {
    process.functions[kCatcherHandler] = Personality(false, 0, 0);
    process.functions[kCleanupHandler] = Personality(false, 0, 0);
    EXPECT_EQ(FailureOf([&] { Raise(); }), "unhandled exception 0x20474343 raised at 0x140001250");
    EXPECT_NE(FailureOf([&] { Raise(0, 16, kStackTop - 0x200); }).find("16 parameters"),
              std::string::npos);
    EXPECT_NE(FailureOf([&] { Raise(0, 1, 0x10); }).find("0x10"), std::string::npos);

    // A target between frames is passed.
    EXPECT_NE(FailureOf([&] {
                  UnwindGuest(process, catcherRsp + 8, kLandingPad, 0, kObject, 0, 0);
              }).find("passed its target frame"),
              std::string::npos);
    // An exit unwind calls every handler, then runs out of frames.
    process.calls.clear();
    EXPECT_NE(FailureOf([&] {
                  UnwindGuest(process, 0, kLandingPad, 0, kObject, 0, 0);
              }).find("not found"),
              std::string::npos);
    ASSERT_EQ(process.calls.size(), 2u);
    EXPECT_EQ(process.calls[0].flags, 6u);
    EXPECT_EQ(process.calls[1].flags, 6u);

    // An unwind from a nested call that has no continuation.
    process.functions[kBase + 0x3200] = [&](FakeProcess& p,
                                            const HandlerArguments&) -> std::uint64_t {
        UnwindGuest(p, catcherRsp, kLandingPad, 0, kObject, 0, 0);
    };
    const std::uint64_t dispatcher = kStackTop - 0x400;
    const std::uint64_t buffer = kStackTop - 0x1000;
    process.memory.Put(dispatcher + 0x28, buffer);
    const std::array<std::uint64_t, 4> args = {buffer, 0, buffer, dispatcher};
    EXPECT_NE(FailureOf([&] {
                  process.CallGuest(kBase + 0x3200, args, raise.gpr[kRsp] - 0x2000, nullptr);
              }).find("not found"),
              std::string::npos);
}

TEST_F(DispatchTest, ContinuesExecutionWhenAHandlerSaysSo) {
    process.functions[kCatcherHandler] = [](FakeProcess&, const HandlerArguments&) {
        return std::uint64_t{0};
    };
    EXPECT_EQ(ResumedContext([&] { Raise(); }), raise);
    EXPECT_NE(FailureOf([&] { Raise(1); }).find("noncontinuable"), std::string::npos);
}

TEST_F(DispatchTest, FailsOnAStackThatRunsOut) {
    // Leaf frames all the way up to the end of the stack mapping.
    for (std::uint64_t at = kStackTop - 0x40; at < kStackTop; at += 8) {
        process.memory.Put(at, kBase + 0x2010);
    }
    process.caller.rip = kBase + 0x2010;
    process.caller.gpr[kRsp] = kStackTop - 0x40;
    const std::string message = FailureOf([&] { Raise(); });
    EXPECT_NE(message.find("0x7ff00000"), std::string::npos) << message;
}

TEST_F(DispatchTest, PublicUnwindFunctionsWorkOnGuestMemory) {
    // RtlCaptureContext
    const std::uint64_t captured = kStackBottom + 0x1000;
    CaptureGuestContext(process, captured);
    std::array<std::uint8_t, kGuestContextBytes> bytes;
    ASSERT_TRUE(process.memory.Read(captured, bytes.data(), bytes.size()));
    EXPECT_EQ(LoadGuestContext(bytes.data()), raise);
    EXPECT_EQ(process.memory.Get<std::uint32_t>(captured + 0x30), kGuestContextFull);

    // RtlLookupFunctionEntry
    const std::uint64_t imageBase = kStackBottom + 0x2000;
    EXPECT_EQ(LookupGuestFunctionEntry(process, kBase + 0x1150, imageBase, 0),
              process.image.TableAddress(1));
    EXPECT_EQ(process.memory.Get(imageBase), kBase);
    EXPECT_EQ(LookupGuestFunctionEntry(process, kBase + 0x2010, imageBase, 0), 0u);
    EXPECT_EQ(LookupGuestFunctionEntry(process, 0x10000, imageBase, 0), 0u);

    // RtlVirtualUnwind of the cleanup frame, in place.
    X64Context frame = raise;
    frame.rip = kBase + 0x1150;
    frame.gpr[kRsp] = cleanupRsp;
    const std::uint64_t context = kStackBottom + 0x3000;
    StoreGuestContext(frame, bytes.data());
    process.memory.PutBytes(context, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    process.memory.Put(context, std::uint64_t{0x9A9A});  // P1Home, not a register
    const std::uint64_t handlerData = kStackBottom + 0x2010;
    const std::uint64_t establisher = kStackBottom + 0x2018;
    EXPECT_EQ(VirtualUnwindGuest(process, 2, kBase, frame.rip, process.image.TableAddress(1),
                                 context, handlerData, establisher, 0),
              kCleanupHandler);
    ASSERT_TRUE(process.memory.Read(context, bytes.data(), bytes.size()));
    const X64Context unwound = LoadGuestContext(bytes.data());
    EXPECT_EQ(unwound.rip, kBase + 0x1050);
    EXPECT_EQ(unwound.gpr[kRsp], catcherRsp);
    EXPECT_EQ(unwound.gpr[kRbp], 0xB90u);
    EXPECT_EQ(unwound.gpr[kRsi], 0x51u);
    EXPECT_EQ(process.memory.Get(context), 0x9A9Au);
    EXPECT_EQ(process.memory.Get(establisher), cleanupRsp);
    EXPECT_NE(process.memory.Get(handlerData), 0u);
    // Only a handler of the kind asked for is returned.
    StoreGuestContext(frame, bytes.data());
    process.memory.PutBytes(context, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(VirtualUnwindGuest(process, 1, kBase, frame.rip, process.image.TableAddress(1),
                                 context, handlerData, establisher, 0),
              0u);
    // A malformed entry fails the run rather than the host.
    EXPECT_NE(FailureOf([&] {
                  VirtualUnwindGuest(process, 1, kBase, frame.rip, 0x20, context, 0, 0, 0);
              }).find("0x20"),
              std::string::npos);
}

TEST(GuestContextTest, StoresTheWindowsLayout) {
    X64Context context;
    for (unsigned i = 0; i < 16; ++i) {
        context.gpr[i] = 0x1000 + i;
        context.xmm[i] = Xmm{0x2000 + i, 0x3000 + i};
    }
    context.rip = 0x140001234;
    context.eflags = 0x246;
    context.mxcsr = 0x1FA0;
    std::array<std::uint8_t, kGuestContextBytes> bytes;
    bytes.fill(0xCC);
    StoreGuestContext(context, bytes.data());
    const auto at = [&bytes](std::size_t offset, std::size_t size) {
        std::uint64_t value = 0;
        std::memcpy(&value, bytes.data() + offset, size);
        return value;
    };
    EXPECT_EQ(at(0x00, 8), 0u);  // P1Home
    EXPECT_EQ(at(0x30, 4), kGuestContextFull);
    EXPECT_EQ(at(0x34, 4), 0x1FA0u);
    EXPECT_EQ(at(0x44, 4), 0x246u);
    EXPECT_EQ(at(0x78, 8), 0x1000u);  // Rax
    EXPECT_EQ(at(0x98, 8), 0x1004u);  // Rsp
    EXPECT_EQ(at(0xF0, 8), 0x100Fu);  // R15
    EXPECT_EQ(at(0xF8, 8), 0x140001234u);
    EXPECT_EQ(at(0x118, 4), 0x1FA0u);  // FltSave.MxCsr
    EXPECT_EQ(at(0x1A0 + 16 * 3, 8), 0x2003u);
    EXPECT_EQ(at(0x1A0 + 16 * 15 + 8, 8), 0x300Fu);
    EXPECT_EQ(at(0x4C8, 8), 0u);
    EXPECT_EQ(LoadGuestContext(bytes.data()), context);
}

}  // namespace
}  // namespace pe_runner

/*
 * Runs a 64-bit Windows DLL image on an emulated processor inside the host process. Create maps
 * the image, points its import slots at stubs and builds the program image, the thread and the
 * registry script; after that, Call can enter guest code. RunLevel runs the processor until it
 * stops: a fetch at the sentinel is a return, a fetch at a stub is an import that Dispatch gives
 * to its host handler, and other stops end the call with a message. Handlers can re-enter through
 * CallGuest, so levels nest. Guest addresses equal host addresses, and m_memory and the heaps
 * decide which ones host code may touch.
 */
#include "pe_runner/emulated_process.h"

#include <cstring>
#include <utility>

#include "pe_runner/hex_text.h"
#include "pe_runner/system/import_binding.h"
#include "pe_runner/system/import_call.h"
#include "pe_runner/system/program_image.h"
#include "platform/windows/last_error_api.h"
#include "platform/windows/process_api.h"

namespace pe_runner {

namespace {

// A thread's stack as Windows reserves it; the runner commits its top page, and the pages below
// are committed through the guard page as guest code reaches them. The lowest page is never
// committed: reaching it is a stack overflow.
constexpr std::uint64_t kStackBytes = 1u << 20;
constexpr std::uint64_t kStackCommitBytes = kGuestPageBytes;
constexpr std::uint64_t kArenaBytes = 64u << 20;
constexpr std::uint64_t kScratchBytes = 0x10000;
constexpr std::uint64_t kTebBytes = 0x2000;
constexpr std::uint64_t kPebBytes = 0x1000;
// 64 KiB, the granularity at which Windows places images and mapped views.
constexpr std::uint64_t kImageAlignment = 0x10000;
// The outermost Call counts as a level too, so CallGuest refuses to open a 65th. Each level also
// occupies host stack through RunLevel, Dispatch and the handler, which this bounds.
constexpr std::size_t kMaxNesting = 64;

// Offsets in the TEB and PEB that the C run-time and compiled code read.
constexpr std::uint64_t kTebStackBase = 0x08;
constexpr std::uint64_t kTebStackLimit = 0x10;
constexpr std::uint64_t kTebSelf = 0x30;
constexpr std::uint64_t kTebProcessId = 0x40;
constexpr std::uint64_t kTebThreadId = 0x48;
constexpr std::uint64_t kTebTlsPointer = 0x58;
constexpr std::uint64_t kTebPeb = 0x60;
constexpr std::uint64_t kTebLastError = 0x68;
constexpr std::uint64_t kPebBeingDebugged = 0x02;
constexpr std::uint64_t kPebImageBase = 0x10;
constexpr std::uint32_t kProcessId = 0x1000;

// Offsets in the scratch region.
constexpr std::uint64_t kScratchErrno = 0x00;
constexpr std::uint64_t kScratchTlsArray = 0x10;

// Ends the run of the current call; caught by Call.
struct RunFailure {
    std::string message;
};

// Resumes the guest thread in context; caught by the run loop whose call the context belongs
// to.
struct ResumeRequest {
    X64Context context;
};

// Writes straight to host memory without asking m_memory or the heaps, so the address must lie in
// a mapping that the runner itself made. This also reaches pages that guest code may only read.
// memcpy allows an address that is not aligned for T.
template <typename T>
void Store(std::uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof(T));
}

// The texts carry their own article because FailStop puts them directly after "the DLL raised".
const char* InterruptName(std::uint32_t vector) {
    switch (vector) {
        case 0:
            return "a divide error";
        case 1:
            return "a debug trap";
        case 3:
            return "a breakpoint";
        case 4:
            return "an overflow trap";
        case 5:
            return "a bound-range trap";
        case 6:
            return "an invalid instruction";
        case 13:
            return "a general protection fault";
        case 0x29:
            return "a fast fail";
        default:
            return "an interrupt";
    }
}

}  // namespace

// Keeps m_levels in step with the host frames of RunLevel. The level is popped also when a
// RunFailure or a ResumeRequest unwinds through the frame, which is what lets a later Call find
// m_levels empty again.
class EmulatedProcess::LevelScope {
public:
    LevelScope(EmulatedProcess& process, Level level) : m_process(process) {
        m_process.m_levels.push_back(std::move(level));
    }
    ~LevelScope() { m_process.m_levels.pop_back(); }
    LevelScope(const LevelScope&) = delete;
    LevelScope& operator=(const LevelScope&) = delete;

private:
    EmulatedProcess& m_process;
};

// Holds the guest registers as they stand once the import has returned, for as long as its handler
// runs. Handlers nest when guest code called by one handler calls another import, so the records
// form a stack and CallerContext reads the innermost.
class EmulatedProcess::CallerScope {
public:
    CallerScope(EmulatedProcess& process, const X64Context& caller, std::uint64_t callSite)
        : m_process(process) {
        m_process.m_callers.push_back({caller, callSite});
    }
    ~CallerScope() { m_process.m_callers.pop_back(); }
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    EmulatedProcess& m_process;
};

// The parameters are moved from, so later initialisers read the members instead. Members are
// initialised in the order of their declaration: m_imageMapping has to precede m_imageBase, and
// m_image, m_imageBase and m_fileName have to precede m_symbols.
EmulatedProcess::EmulatedProcess(PeImage image, std::string fileName, ProcessOptions options,
                                 std::unique_ptr<GuestCpu> cpu, ImportStubs stubs,
                                 HostMapping imageMapping, HostMapping runtimeArena,
                                 GuestHeap runtimeHeap, HostMapping taskArena, GuestHeap taskHeap)
    : m_image(std::move(image)),
      m_fileName(std::move(fileName)),
      m_options(std::move(options)),
      m_cpu(std::move(cpu)),
      m_stubs(std::move(stubs)),
      m_imageMapping(std::move(imageMapping)),
      m_runtimeArena(std::move(runtimeArena)),
      m_taskArena(std::move(taskArena)),
      m_imageBase(m_imageMapping.Address()),
      m_runtimeHeap(std::move(runtimeHeap)),
      m_taskHeap(std::move(taskHeap)),
      m_symbols(m_image, m_imageBase, m_fileName) {
    m_state.presentedPath = m_options.presentedPath;
    m_state.programPath = m_options.programPath;
}

EmulatedProcess::~EmulatedProcess() {
    // The engine goes before the memory it maps.
    m_cpu.reset();
}

// Gives null and sets error at the first step that fails; what was built until then is released by
// its owners on the way out.
std::unique_ptr<EmulatedProcess> EmulatedProcess::Create(PeImage image, std::string fileName,
                                                         ProcessOptions options,
                                                         std::string& error) {
    std::unique_ptr<GuestCpu> cpu = GuestCpu::Create(error);
    if (!cpu) {
        return nullptr;
    }
    std::optional<ImportStubs> stubs = ImportStubs::Create();
    if (!stubs) {
        error = "the runner cannot reserve memory for its import stubs";
        return nullptr;
    }
    std::optional<HostMapping> mapping;
    // A dynamic-base image moves, as address-space layout randomisation moves it, unless asked
    // to stay.
    const bool moves = !options.atPreferredBase && image.DynamicBase() && image.Relocatable();
    if (!moves) {
        mapping = HostMapping::Create(image.SizeOfImage(), image.PreferredBase(), 0, false, false);
    }
    // Reached without a mapping either because the image is to move or because its preferred base
    // could not be had. Only an image with relocations can go on from here.
    if (!mapping) {
        if (!image.Relocatable()) {
            error = fileName + ": the image cannot move from its preferred base " +
                    Hex(image.PreferredBase()) + " and that address is taken";
            return nullptr;
        }
        mapping = HostMapping::Create(image.SizeOfImage(), 0, kImageAlignment, false, false);
        if (mapping && mapping->Address() == image.PreferredBase()) {
            // Moving, the image got its preferred base by chance: take another place while
            // holding this one.
            std::optional<HostMapping> elsewhere =
                HostMapping::Create(image.SizeOfImage(), 0, kImageAlignment, false, false);
            // The assignment gives up the first place only now, after the second was chosen, so
            // the two differ. If no second place was found, mapping becomes empty and the check
            // further down reports it.
            mapping = std::move(elsewhere);
        }
    }
    std::optional<HostMapping> runtimeArena =
        HostMapping::Create(kArenaBytes, 0, kGuestPageBytes, false, /*noReserve=*/true);
    std::optional<HostMapping> taskArena =
        HostMapping::Create(kArenaBytes, 0, kGuestPageBytes, false, /*noReserve=*/true);
    std::optional<GuestHeap> runtimeHeap;
    std::optional<GuestHeap> taskHeap;
    if (runtimeArena && taskArena) {
        runtimeHeap = GuestHeap::Create(runtimeArena->Address(), runtimeArena->Bytes());
        taskHeap = GuestHeap::Create(taskArena->Address(), taskArena->Bytes());
    }
    // The arenas need no test of their own: the heaps are created only when both arenas exist.
    if (!mapping || !runtimeHeap || !taskHeap) {
        error = "the runner cannot map memory for " + fileName;
        return nullptr;
    }
    std::unique_ptr<EmulatedProcess> process(new EmulatedProcess(
        std::move(image), std::move(fileName), std::move(options), std::move(cpu),
        std::move(*stubs), std::move(*mapping), std::move(*runtimeArena), std::move(*runtimeHeap),
        std::move(*taskArena), std::move(*taskHeap)));
    // The order matters. BindImports writes into the image that MapImage has laid out, and
    // PrepareThread copies m_programBase, which MapProgram sets, into the PEB and writes the TLS
    // index into the image.
    if (!process->MapImage(error) || !process->BindImports(error) || !process->MapProgram(error) ||
        !process->PrepareThread(error) || !process->PrepareScript(error)) {
        return nullptr;
    }
    return process;
}

// Makes a host mapping visible to the guest at the same address. The processor enforces the access
// for guest code and m_memory answers the checks made by host code, so both have to learn of the
// region with the same rights.
bool EmulatedProcess::MapRegion(const HostMapping& mapping, std::uint8_t access,
                                std::string& error) {
    if (!m_cpu->Map(mapping.Address(), mapping.Bytes(), access, mapping.Data())) {
        error = "the emulator cannot map memory at " + Hex(mapping.Address());
        return false;
    }
    m_memory.Add(mapping.Address(), mapping.Bytes(), access, mapping.Address(), false);
    return true;
}

bool EmulatedProcess::MapHeap(const HostMapping& arena, const GuestHeap& heap, std::string& error) {
    if (!MapRegion(arena, kAccessRead | kAccessWrite, error)) {
        return false;
    }
    // Page rights alone would open the whole arena to guest code. The heap's shadow gives the
    // processor a finer rule, the counterpart of HeapForbids on the host side.
    if (!m_cpu->Watch(arena.Address(), arena.Bytes(), heap.Shadow())) {
        error = "the emulator cannot watch the heap at " + Hex(arena.Address());
        return false;
    }
    return true;
}

// The image is first laid out and relocated in host memory as a whole; then each range is shown to
// the processor with its own access rights, so code and constants are not writable by the guest.
bool EmulatedProcess::MapImage(std::string& error) {
    if (!m_image.MapInto({m_imageMapping.Data(), m_imageMapping.Bytes()}, m_imageBase)) {
        error = m_fileName + ": the image cannot be relocated";
        return false;
    }
    for (const ImageRange& range : m_image.Ranges()) {
        const std::uint64_t address = m_imageBase + range.rva;
        if (!m_cpu->Map(address, range.size, range.access, m_imageMapping.Data() + range.rva)) {
            error = "the emulator cannot map the image at " + Hex(address);
            return false;
        }
        m_memory.Add(address, range.size, range.access, m_imageBase, true);
    }
    return MapHeap(m_runtimeArena, m_runtimeHeap, error) && MapHeap(m_taskArena, m_taskHeap, error);
}

bool EmulatedProcess::BindImports(std::string& error) {
    const WindowsVersion oldest = OldestWindows(m_image);
    for (const ImageImport& import : m_image.Imports()) {
        ResolvedImport resolved;
        std::string refusal;
        if (!ResolveImport(import, oldest, resolved, refusal)) {
            error = m_fileName + ": " + refusal;
            return false;
        }
        // An import that resolves to a definition without a handler still gets a stub. The process
        // can then be created, and only a call to that import fails, in Dispatch.
        const std::optional<std::uint64_t> stub =
            m_stubs.StubFor(import.dll, resolved.function, resolved.definition->handler);
        if (!stub) {
            error = m_fileName + ": the image has more imports than the runner can bind";
            return false;
        }
        // This goes through the host mapping, so the slot can be filled even where the range is
        // read-only for the guest.
        Store(m_imageBase + import.slotRva, *stub);
    }
    return true;
}

bool EmulatedProcess::MapProgram(std::string& error) {
    const std::vector<std::uint8_t> headers = ProgramImageHeaders();
    std::optional<HostMapping> program =
        HostMapping::Create(headers.size(), 0, kImageAlignment, false, false);
    if (!program) {
        error = "the runner cannot map memory for the program image";
        return false;
    }
    m_programBase = program->Address();
    std::memcpy(program->Data(), headers.data(), headers.size());
    // The headers are built before their address is known, so the image-base field is patched once
    // the mapping has one.
    Store<std::uint64_t>(m_programBase + kProgramImageBaseOffset, m_programBase);
    if (!m_cpu->Map(m_programBase, program->Bytes(), kAccessRead, program->Data())) {
        error = "the emulator cannot map the program image at " + Hex(m_programBase);
        return false;
    }
    m_memory.Add(m_programBase, program->Bytes(), kAccessRead, m_programBase, true);
    // m_regions keeps the host memory alive while the processor maps it. Moving a HostMapping
    // hands over its ownership and keeps its address, so addresses taken before the move still
    // hold.
    m_regions.push_back(std::move(*program));
    return true;
}

// Gives guest code a read-only copy of bytes with pad further bytes behind it, at an address that
// UnmapView takes later. 0 means failure, either of the host mapping or of the emulator's; the
// local mapping is then released on return, before m_memory or m_views has heard of it.
std::uint64_t EmulatedProcess::MapView(std::span<const std::uint8_t> bytes, std::uint64_t pad) {
    std::optional<HostMapping> view =
        HostMapping::Create(bytes.size() + pad, 0, kImageAlignment, false, false);
    if (!view) {
        return 0;
    }
    const std::uint64_t address = view->Address();
    if (!bytes.empty()) {
        std::memcpy(view->Data(), bytes.data(), bytes.size());
    }
    if (!m_cpu->Map(address, view->Bytes(), kAccessRead, view->Data())) {
        return 0;
    }
    m_memory.Add(address, view->Bytes(), kAccessRead, address, false);
    m_views.emplace(address, std::move(*view));
    return address;
}

// An address that is not the start of a view is ignored. The processor and m_memory forget the
// range before erase releases the host memory behind it. The text in what stays in m_freed, so
// that FailStop can name the view if guest code touches it later.
void EmulatedProcess::UnmapView(std::uint64_t address, std::string what) {
    const auto found = m_views.find(address);
    if (found == m_views.end()) {
        return;
    }
    const std::uint64_t bytes = found->second.Bytes();
    m_cpu->Unmap(address, bytes);
    m_memory.Remove(address, bytes);
    m_freed.push_back({address, bytes, std::move(what)});
    m_views.erase(found);
}

// Tells the DLL that it is being detached, entry point first and TLS callbacks after it, and then
// takes the image away. Both kinds of call need the image still mapped, and either can throw, in
// which case the image stays mapped.
void EmulatedProcess::UnloadImage(std::uint64_t stackTop) {
    constexpr std::uint64_t kDllProcessDetach = 0;
    if (m_image.EntryPointRva() != 0) {
        const std::uint64_t arguments[] = {m_imageBase, kDllProcessDetach, 0};
        CallGuest(m_imageBase + m_image.EntryPointRva(), arguments, stackTop, nullptr);
    }
    if (const std::optional<ImageTls>& tls = m_image.Tls()) {
        for (const std::uint32_t callback : tls->callbackRvas) {
            const std::uint64_t arguments[] = {m_imageBase, kDllProcessDetach, 0};
            CallGuest(m_imageBase + callback, arguments, stackTop, nullptr);
        }
    }
    // Rounds up to whole pages: with pages of 0x1000 bytes, an image of 0x5001 bytes gives 0x6000.
    const std::uint64_t bytes = (std::uint64_t{m_image.SizeOfImage()} + kGuestPageBytes - 1) /
                                kGuestPageBytes * kGuestPageBytes;
    // Only the guest's view goes. m_imageMapping keeps the host memory, so no later mapping can
    // land in this range and be mistaken for the unloaded image.
    m_cpu->Unmap(m_imageBase, bytes);
    m_memory.Remove(m_imageBase, bytes);
    m_freed.push_back({m_imageBase, bytes, "the image of " + m_fileName});
    m_imageMapped = false;
}

// Searches from the newest entry back, because a range can be reused by a later view and freed
// again. The unsigned subtraction checks both bounds at once: for a range at 0x10000, the address
// 0xFFFF wraps to the largest 64-bit number and is not below the size.
std::optional<std::string> EmulatedProcess::FreedRangeAt(std::uint64_t address) const {
    for (auto freed = m_freed.rbegin(); freed != m_freed.rend(); ++freed) {
        if (address - freed->address < freed->bytes) {
            return freed->what;
        }
    }
    return std::nullopt;
}

bool EmulatedProcess::PrepareThread(std::string& error) {
    std::optional<HostMapping> stack = HostMapping::Create(kStackBytes, 0, 0, false, false);
    std::optional<HostMapping> teb = HostMapping::Create(kTebBytes + kPebBytes, 0, 0, false, false);
    std::optional<HostMapping> scratch = HostMapping::Create(kScratchBytes, 0, 0, false, false);
    if (!stack || !teb || !scratch) {
        error = "the runner cannot map memory for the thread";
        return false;
    }
    const std::uint64_t stackEnd = stack->Address() + stack->Bytes();
    // Call puts its return address 0x28 below this point, so the callee's home area ends exactly
    // here and 0x40 bytes remain above it.
    m_stackTop = stackEnd - 0x40;
    m_stackBottom = stack->Address();
    m_stackCommitted = stackEnd - kStackCommitBytes;
    m_teb = teb->Address();
    m_peb = m_teb + kTebBytes;
    const std::uint64_t tlsArray = scratch->Address() + kScratchTlsArray;
    m_state.errnoCell = scratch->Address() + kScratchErrno;

    Store<std::uint64_t>(m_teb + kTebStackBase, stackEnd);
    // The limit names the committed part, not the reservation; SyncStack lowers it as the stack
    // grows.
    Store<std::uint64_t>(m_teb + kTebStackLimit, m_stackCommitted);
    Store<std::uint64_t>(m_teb + kTebSelf, m_teb);
    Store<std::uint64_t>(m_teb + kTebProcessId, kProcessId);
    Store<std::uint64_t>(m_teb + kTebThreadId, kThreadId);
    Store<std::uint64_t>(m_teb + kTebTlsPointer, tlsArray);
    Store<std::uint64_t>(m_teb + kTebPeb, m_peb);
    Store<std::uint64_t>(m_peb + kPebImageBase, m_programBase);

    if (const std::optional<ImageTls>& tls = m_image.Tls()) {
        const std::uint64_t bytes = std::uint64_t{tls->templateBytes} + tls->zeroFillBytes;
        // An image whose template and zero fill are both empty still gets 16 bytes, so that its
        // entry in the TLS array is a real address. Only the template is copied below: the
        // zero-fill part depends on a new mapping being zeroed.
        std::optional<HostMapping> block =
            HostMapping::Create(bytes == 0 ? 16 : bytes, 0, 0, false, false);
        if (!block) {
            error = "the runner cannot map memory for the TLS block";
            return false;
        }
        std::memcpy(block->Data(), m_imageMapping.Data() + tls->templateRva, tls->templateBytes);
        // This image's TLS index is 0: the first entry of the TLS array.
        Store<std::uint32_t>(m_imageBase + tls->indexRva, 0);
        Store<std::uint64_t>(tlsArray, block->Address());
        if (!MapRegion(*block, kAccessRead | kAccessWrite, error)) {
            return false;
        }
        m_regions.push_back(std::move(*block));
    }
    // The reservation is mapped whole; the processor keeps its uncommitted pages from guest code.
    if (!MapRegion(*stack, kAccessRead | kAccessWrite, error) ||
        !m_memory.Protect(m_stackBottom, m_stackCommitted - m_stackBottom, kAccessNone) ||
        !m_cpu->WatchStack(m_stackBottom, m_stackCommitted)) {
        error = "the runner cannot map memory for the stack";
        return false;
    }
    m_regions.push_back(std::move(*stack));
    for (HostMapping* mapping : {&*teb, &*scratch}) {
        if (!MapRegion(*mapping, kAccessRead | kAccessWrite, error)) {
            return false;
        }
        m_regions.push_back(std::move(*mapping));
    }
    // 64-bit Windows code reaches the TEB through gs: a read of gs:[0x30], for example, yields the
    // TEB's own address stored above.
    m_cpu->SetGsBase(m_teb);
    return true;
}

// Lays the script out as a resource would be found: a data entry with the bytes right behind it.
// Without a script in the options, the script fields of m_state are left as they are.
bool EmulatedProcess::PrepareScript(std::string& error) {
    if (!m_options.registryScript) {
        return true;
    }
    const std::vector<std::uint8_t>& script = *m_options.registryScript;
    // A resource data entry (offset, size, code page, reserved) followed by the bytes.
    constexpr std::uint64_t kEntryBytes = 16;
    // The sizes in the entry have 32 bits, so entry and script together must fit in them: at most
    // 0xFFFFFFEF script bytes. Subtracting on the constant side keeps the test itself from
    // overflowing.
    if (script.size() > 0xFFFFFFFFu - kEntryBytes) {
        error = "the registry script is too large";
        return false;
    }
    std::optional<HostMapping> mapping =
        HostMapping::Create(kEntryBytes + script.size(), 0, 0, false, false);
    if (!mapping) {
        error = "the runner cannot map memory for the registry script";
        return false;
    }
    // The size is the entry's second 32-bit field. A script of 300 bytes gives a mapping of at
    // least 316 bytes, with 300 stored at offset 4 and the script from offset 16.
    Store<std::uint32_t>(mapping->Address() + 4, static_cast<std::uint32_t>(script.size()));
    if (!script.empty()) {
        std::memcpy(mapping->Data() + kEntryBytes, script.data(), script.size());
    }
    m_state.scriptEntry = mapping->Address();
    m_state.scriptData = mapping->Address() + kEntryBytes;
    m_state.scriptBytes = static_cast<std::uint32_t>(script.size());
    if (!MapRegion(*mapping, kAccessRead, error)) {
        return false;
    }
    m_regions.push_back(std::move(*mapping));
    return true;
}

// The entry from outside, possible only while no level is open; handlers use CallGuest instead.
// Arguments travel in the four argument registers, hence the limit. A failure anywhere below
// arrives here as an exception and becomes false with error set, and result is then left
// untouched.
bool EmulatedProcess::Call(std::uint64_t address, std::span<const std::uint64_t> arguments,
                           std::uint64_t& result, std::string& error) {
    if (!m_levels.empty() || arguments.size() > 4) {
        error = "the runner cannot make this call";
        return false;
    }
    m_cpu->ResetInstructions();
    // 0x28 is the return address plus the 32-byte home area that the x64 convention gives each
    // callee. A stack end of 0x200000 gives m_stackTop 0x1FFFC0 and rsp 0x1FFF98: 8 past a
    // multiple of 16, as a call instruction leaves it.
    const std::uint64_t rsp = m_stackTop - 0x28;
    Store<std::uint64_t>(rsp, m_stubs.Sentinel());
    X64Context context;
    static constexpr Gpr kArgumentRegisters[] = {kRcx, kRdx, kR8, kR9};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        context.gpr[kArgumentRegisters[i]] = arguments[i];
    }
    context.gpr[kRsp] = rsp;
    context.rip = address;
    // Guest code may read the last error straight from the TEB instead of calling GetLastError, so
    // the host's value is mirrored there before the run and again after every import.
    Store<std::uint32_t>(m_teb + kTebLastError, GetLastError());
    Store<std::uint8_t>(m_peb + kPebBeingDebugged, IsDebuggerPresent() ? 1 : 0);

    bool succeeded = false;
    try {
        result = RunLevel(context, rsp, nullptr);
        succeeded = true;
    } catch (const RunFailure& failure) {
        error = failure.message;
    } catch (const ResumeRequest& request) {
        // No level claimed the request: its stack pointer lies above even the outermost entry, so
        // there is no guest frame to continue in.
        error = "the DLL resumed at " + DescribeCode(request.context.rip) + " with its stack at " +
                Hex(request.context.gpr[kRsp]) + ", outside the call";
    }
    m_callInstructions = m_cpu->Instructions();
    return succeeded;
}

// Opens a level and alternates between guest code and import handlers until the function returns
// to the sentinel, then gives back rax. The processor's registers are left as the function left
// them; restoring them is up to CallGuest.
std::uint64_t EmulatedProcess::RunLevel(X64Context context, std::uint64_t entryRsp,
                                        const X64Context* continuation) {
    Level level;
    level.entryRsp = entryRsp;
    if (continuation != nullptr) {
        level.continuation = *continuation;
    }
    level.function = context.rip;
    // Fill has to come before SetContext, so that the function starts with the register values
    // against which Violation holds the registers at its return.
    level.saved = CalleeSavedRegisters::Fill(context, ++m_callSerial);
    m_cpu->SetContext(context);
    const LevelScope scope(*this, std::move(level));
    const Level& current = m_levels.back();
    for (;;) {
        const std::uint64_t used = m_cpu->Instructions();
        // The instruction count runs across nested levels, so they share one limit. With a limit
        // of 1000000 and 400000 used, 600000 remain; the comparison gives 0 instead of a wrapped
        // difference once the limit is reached.
        const std::uint64_t budget =
            m_options.instructionLimit > used ? m_options.instructionLimit - used : 0;
        const CpuStop stop = m_cpu->Run(budget, m_stubs.Sentinel());
        // The processor commits stack pages by itself while it runs. The runner's own records must
        // catch up before a handler or an error message relies on them.
        SyncStack();
        // The sentinel and the stubs are addresses that the processor has no mapping for, so
        // returns and import calls both appear as unmapped fetches. Any other kind of stop is an
        // error.
        if (stop.kind != CpuStop::Kind::UnmappedFetch) {
            FailStop(stop);
        }
        if (stop.address == m_stubs.Sentinel()) {
            const X64Context returned = m_cpu->Context();
            const std::uint64_t rsp = returned.gpr[kRsp];
            // The final ret pops the return address, so an entry at 0x1FFF98 must end at 0x1FFFA0.
            // Another value means that the function left its stack unbalanced.
            if (rsp != entryRsp + 8) {
                Fail("the DLL's function at " + DescribeCode(current.function) +
                     " returned to the runner from " + DescribeCode(stop.pc) +
                     " with its stack at " + Hex(rsp) + " instead of " + Hex(entryRsp + 8));
            }
            if (const std::optional<std::string> violation = current.saved.Violation(returned)) {
                Fail("the DLL's function at " + DescribeCode(current.function) + " returned from " +
                     DescribeCode(stop.pc) + " with " + *violation);
            }
            return returned.gpr[kRax];
        }
        const ImportBinding* binding = m_stubs.Find(stop.address);
        if (binding == nullptr) {
            FailStop(stop);
        }
        try {
            Dispatch(*binding, stop.pc);
        } catch (const ResumeRequest& request) {
            // The stack grows down, so a target above this level's entry belongs to an outer
            // level: the request travels on, and LevelScope closes this level. A target at or
            // below the entry continues in this loop. For an entry at 0x1FFF98, 0x1FFE00 is taken
            // here and 0x1FFFB0 is passed on.
            if (request.context.gpr[kRsp] > entryRsp) {
                throw;
            }
            m_cpu->SetContext(request.context);
        }
    }
}

// Carries out one import call: reads the return address that the guest pushed, checks the state at
// entry, runs the host handler and then puts the processor where a ret would have left it.
void EmulatedProcess::Dispatch(const ImportBinding& binding, std::uint64_t callSite) {
    const X64Context atStub = m_cpu->Context();
    const std::uint64_t rsp = atStub.gpr[kRsp];
    std::uint64_t returnAddress = 0;
    // The guest can arrive with any value in rsp, so the return address is fetched through the
    // checked read.
    if (!ReadMemory(rsp, &returnAddress, sizeof(returnAddress))) {
        Fail("the DLL jumped to " + binding.Name() + " with its stack at " + Hex(rsp) +
             ", which cannot be read");
    }
    X64Context caller = atStub;
    caller.rip = returnAddress;
    caller.gpr[kRsp] = rsp + 8;
    const CallerScope scope(*this, caller, CallingInstruction(callSite, returnAddress));
    if (binding.handler == nullptr) {
        Fail("the DLL called " + binding.Name() + " from " + DescribeCode(callSite) +
             ", which the runner does not implement");
    }
    if (const std::optional<std::string> violation = ImportEntryViolation(atStub)) {
        Fail("the DLL called " + binding.Name() + " from " + DescribeCode(CallSite()) + " with " +
             *violation);
    }
    m_lastImport = binding.Name();
    ImportCall call(*this, binding, atStub);
    const std::uint64_t result = binding.handler(call);
    // What a callee may change is left changed: poison in the volatile registers but rax, and in
    // the home area.
    m_cpu->SetRegister(kRax, result);
    for (const Gpr reg : kVolatileGprs) {
        m_cpu->SetRegister(reg, GprPoison(reg));
    }
    for (unsigned i = 0; i < kVolatileXmms; ++i) {
        m_cpu->SetXmm(i, XmmPoison(i));
    }
    std::uint64_t home[kHomeAreaBytes / 8];
    for (unsigned slot = 0; slot < kHomeAreaBytes / 8; ++slot) {
        home[slot] = HomeAreaPoison(slot);
    }
    // rsp is still its value at the stub, so the home area starts just above the return address:
    // for 0x1FFF58, the 32 bytes from 0x1FFF60 to 0x1FFF7F.
    WriteMemory(rsp + 8, home, sizeof(home));
    m_cpu->SetRegister(kRsp, rsp + 8);
    m_cpu->SetRip(returnAddress);
    Store<std::uint32_t>(m_teb + kTebLastError, GetLastError());
}

std::uint64_t EmulatedProcess::CallingInstruction(std::uint64_t jumpSite,
                                                  std::uint64_t returnAddress) const {
    // An import thunk (jmp [rip+slot]) tells less than the call that reached it: when the
    // return address follows a call (call rel32, or call [rip+slot]), that call is the site.
    std::uint8_t jump[2] = {};
    if (!ReadMemory(jumpSite, jump, sizeof(jump)) || jump[0] != 0xFF || jump[1] != 0x25) {
        return jumpSite;
    }
    std::uint8_t before[6] = {};
    // before ends where the return address begins, so a 5-byte call starts at index 1 and a 6-byte
    // one at index 0. With a return address of 0x1406, an 0xE8 at index 1 puts the call at 0x1401.
    // The first test keeps the subtraction from wrapping below 0.
    if (returnAddress < sizeof(before) ||
        !ReadMemory(returnAddress - sizeof(before), before, sizeof(before))) {
        return jumpSite;
    }
    if (before[1] == 0xE8) {
        return returnAddress - 5;
    }
    if (before[0] == 0xFF && before[1] == 0x15) {
        return returnAddress - 6;
    }
    return jumpSite;
}

// Turns a stop into a message and throws it through Fail, so it does not return; RunLevel counts
// on that. Memory that was unmapped on purpose is looked up first, since naming what used to be
// there says more than the bare address.
void EmulatedProcess::FailStop(const CpuStop& stop) {
    const bool unmappedAccess = stop.kind == CpuStop::Kind::UnmappedFetch ||
                                (stop.kind == CpuStop::Kind::InvalidAccess && !stop.fetch);
    if (const std::optional<std::string> freed =
            unmappedAccess ? FreedRangeAt(stop.address) : std::nullopt) {
        const char* verb = stop.kind == CpuStop::Kind::UnmappedFetch ? "executing"
                           : stop.write                              ? "writing"
                                                                     : "reading";
        Fail(std::string("access violation ") + verb + " " + Hex(stop.address) + " in " + *freed +
             ", which FreeLibrary unmapped, by code at " + DescribeCode(stop.pc));
    }
    // The cases that call Fail need no break, because it throws. Only an engine error leaves the
    // switch, for the general message at the end.
    switch (stop.kind) {
        case CpuStop::Kind::InstructionLimit: {
            const std::string symbol = m_symbols.Describe(stop.pc);
            Fail("instruction limit of " + std::to_string(m_options.instructionLimit) +
                 " exceeded at " + Hex(stop.pc) + (symbol.empty() ? "" : " (near " + symbol + ")"));
        }
        case CpuStop::Kind::InvalidAccess:
        case CpuStop::Kind::WatchedAccess: {
            if (stop.fetch) {
                Fail("the DLL jumped to " + Hex(stop.address) +
                     ", which is not executable, from code at " + DescribeCode(stop.pc));
            }
            const std::string explanation = ExplainAddress(stop.address);
            Fail(std::string("invalid ") + (stop.write ? "write" : "read") + " of " +
                 std::to_string(stop.bytes) + (stop.bytes == 1 ? " byte" : " bytes") + " at " +
                 Hex(stop.address) + " by code at " + DescribeCode(stop.pc) +
                 (explanation.empty() ? "" : ": " + explanation));
        }
        case CpuStop::Kind::UnmappedFetch:
            Fail("the DLL jumped to " + Hex(stop.address) + ", which is not mapped, from code at " +
                 DescribeCode(stop.pc));
        case CpuStop::Kind::Interrupt:
            Fail(std::string("the DLL raised ") + InterruptName(stop.vector) + " (interrupt " +
                 std::to_string(stop.vector) + ") at " + DescribeCode(stop.pc));
        case CpuStop::Kind::EngineError:
            break;
    }
    Fail("the emulator stopped at " + DescribeCode(stop.pc) + ": " + stop.engineMessage);
}

std::string EmulatedProcess::DescribeCode(std::uint64_t address) const {
    const std::string symbol = m_symbols.Describe(address);
    return symbol.empty() ? Hex(address) : Hex(address) + " (" + symbol + ")";
}

bool EmulatedProcess::ProtectPages(std::uint64_t address, std::uint64_t bytes,
                                   std::uint8_t access) {
    // Asking for kAccessNone demands no particular right, so pages whose rights were taken away
    // can be given them again. The range still has to be known to m_memory before the processor is
    // asked to change it.
    if (!m_memory.Allows(address, bytes, kAccessNone) ||
        !m_memory.Protect(address, bytes, access)) {
        return false;
    }
    return m_cpu->Protect(address, bytes, access);
}

void EmulatedProcess::SyncStack() {
    const std::uint64_t committed = m_cpu->StackCommitted();
    // The stack grows down, so a lower boundary means newly committed pages. They become readable
    // and writable in m_memory, and the TEB's stack limit follows.
    if (committed < m_stackCommitted) {
        m_memory.Protect(committed, m_stackCommitted - committed, kAccessRead | kAccessWrite);
        m_stackCommitted = committed;
        Store<std::uint64_t>(m_teb + kTebStackLimit, m_stackCommitted);
    }
}

// Commits stack pages down to address, as a guest touching one page after another would. False
// means that the guard could not be moved far enough, as when the stack is used up.
bool EmulatedProcess::GrowStackTo(std::uint64_t address) {
    // Only addresses from m_stackBottom up to m_stackCommitted go on to the loop. With the bottom
    // at 0x100000 and the committed part from 0x1FF000, 0x1FE800 gives 0xFE800, which is below
    // 0xFF000, and goes on. 0xFFFF8 wraps to a huge number and returns true, which leaves the
    // verdict to the caller's access check.
    if (address - m_stackBottom >= m_stackCommitted - m_stackBottom) {
        return true;  // not below the committed stack
    }
    while (address < m_stackCommitted && m_cpu->CommitStackGuard()) {
        SyncStack();
    }
    return address >= m_stackCommitted;
}

bool EmulatedProcess::HeapForbids(std::uint64_t address, std::uint64_t bytes) const {
    if (bytes == 0) {
        return false;
    }
    for (const GuestHeap* heap : {&m_runtimeHeap, &m_taskHeap}) {
        // Two half-open ranges overlap when each starts before the other ends. The shadow is asked
        // only about a range that touches its arena.
        if (address < heap->Arena() + heap->ArenaBytes() && heap->Arena() < address + bytes &&
            heap->FirstForbidden(address, bytes)) {
            return true;
        }
    }
    return false;
}

// Answers whether guest code could make this access now. A touch in the guard page commits that
// page, as the real access would, so the question can change the stack. Unlike GrowStackTo, it
// commits one page at most: an address further down stays refused.
bool EmulatedProcess::GuestMayAccess(std::uint64_t address, std::uint64_t bytes,
                                     std::uint8_t access) {
    if (bytes != 0 && address - (m_stackCommitted - kGuestPageBytes) < kGuestPageBytes &&
        m_cpu->CommitStackGuard()) {
        SyncStack();
    }
    return m_memory.Allows(address, bytes, access) && !HeapForbids(address, bytes);
}

const GuestHeap* EmulatedProcess::HeapHolding(std::uint64_t address) const {
    for (const GuestHeap* heap : {&m_runtimeHeap, &m_taskHeap}) {
        if (heap->Contains(address)) {
            return heap;
        }
    }
    return nullptr;
}

std::string EmulatedProcess::DescribeBlock(const HeapBlock& block) const {
    std::string text = "the heap block at " + Hex(block.address) + " (" +
                       std::to_string(block.size) + " bytes, allocated by " + block.allocator +
                       " at " + DescribeCode(block.allocationSite) + ")";
    if (block.freed) {
        text += ", freed by " + block.releaser + " at " + DescribeCode(block.releaseSite);
    }
    return text;
}

// Gives a phrase to which the caller adds the block. For 16 bytes at 0x1000, 0xFF8 is "8 bytes
// before", 0x1004 "4 bytes into", 0x1010 "just past the end of" and 0x1014 "4 bytes past the end
// of".
std::string EmulatedProcess::PlaceIn(std::uint64_t address, const HeapBlock& block) {
    if (address < block.address) {
        return std::to_string(block.address - address) + " bytes before";
    }
    if (address - block.address >= block.size) {
        const std::uint64_t past = address - block.address - block.size;
        return past == 0 ? "just past the end of" : std::to_string(past) + " bytes past the end of";
    }
    return std::to_string(address - block.address) + " bytes into";
}

// Tries the explanations in turn and gives an empty text when none fits. Poison comes first
// because it is a value recognised by its pattern, whatever memory it would point to.
std::string EmulatedProcess::ExplainAddress(std::uint64_t address) const {
    if (const std::optional<std::string> source = PoisonSource(address)) {
        return "the address is poison that the runner left in " + *source + " after " +
               (m_lastImport.empty() ? std::string("an import") : m_lastImport) +
               ", as a callee may change it";
    }
    if (const GuestHeap* heap = HeapHolding(address)) {
        const HeapBlock* block = heap->BlockAround(address);
        if (block == nullptr) {
            return "it lies in " + HeapName(*heap) + ", in no block";
        }
        if (block->freed) {
            return "it lies " + PlaceIn(address, *block) + " " + DescribeBlock(*block);
        }
        return "it lies " + PlaceIn(address, *block) + " " + DescribeBlock(*block) +
               ", in its guard bytes";
    }
    if (address - m_stackBottom < m_stackCommitted - m_stackBottom) {
        const std::uint64_t guard = m_stackCommitted - kGuestPageBytes;
        // The lowest page is never committed, so a guard page at or next to it means that there is
        // nothing left to grow into. With the bottom at 0x100000 and pages of 0x1000 bytes, that
        // is a guard at 0x101000 or lower.
        if (guard <= m_stackBottom + kGuestPageBytes) {
            return "the stack overflowed: its " + std::to_string(kStackBytes >> 10) +
                   " KiB are used up";
        }
        return "it lies below the stack's guard page at " + Hex(guard) +
               ", beyond which the stack is not committed (it grows one page at a time)";
    }
    return {};
}

std::string EmulatedProcess::HeapName(const GuestHeap& heap) const {
    return &heap == &m_runtimeHeap ? "the run-time heap" : "the COM task allocator";
}

std::optional<std::string> EmulatedProcess::BrokenGuardProblem(const GuestHeap& heap,
                                                               const HeapBlock& block) const {
    const std::optional<std::uint64_t> broken = heap.BrokenGuard(block.address);
    if (!broken) {
        return std::nullopt;
    }
    return DescribeBlock(block) + " has a guard byte changed, " + PlaceIn(*broken, block) +
           " the block";
}

// Gives no value for a live block of heap whose guard bytes are intact. Otherwise it looks for the
// best reason in turn: a block freed already or damaged, a block of the other heap, and last an
// address that starts no block, with the nearest block named if there is one.
std::optional<std::string> EmulatedProcess::BlockProblem(const GuestHeap& heap,
                                                         std::uint64_t block) const {
    if (const HeapBlock* found = heap.BlockAt(block)) {
        return found->freed ? DescribeBlock(*found) + " is freed already"
                            : BrokenGuardProblem(heap, *found);
    }
    const GuestHeap& other = &heap == &m_runtimeHeap ? m_taskHeap : m_runtimeHeap;
    if (const HeapBlock* found = other.BlockAt(block)) {
        return "the block at " + Hex(block) + " belongs to " + HeapName(other) + ", not to " +
               HeapName(heap) + ": " + DescribeBlock(*found);
    }
    std::string problem = "the block at " + Hex(block) + " is no block of " + HeapName(heap);
    if (const HeapBlock* around = heap.BlockAround(block)) {
        problem += "; it lies " + PlaceIn(block, *around) + " " + DescribeBlock(*around);
    }
    return problem;
}

// Reports the first damaged block only, taking the run-time heap before the task allocator. The
// dereference depends on FirstBrokenBlock and BrokenGuard agreeing about what is broken.
bool EmulatedProcess::CheckHeaps(std::string& error) const {
    for (const GuestHeap* heap : {&m_runtimeHeap, &m_taskHeap}) {
        if (const HeapBlock* block = heap->FirstBrokenBlock()) {
            error = *BrokenGuardProblem(*heap, *block);
            return false;
        }
    }
    return true;
}

// Reads for host code under the guest's own rules and leaves out untouched when they forbid it.
// After the checks the address serves directly as a host pointer, because regions are mapped at
// their host addresses. For 0 bytes nothing is copied, so out is not used.
bool EmulatedProcess::ReadMemory(std::uint64_t address, void* out, std::size_t bytes) const {
    if (!m_memory.Allows(address, bytes, kAccessRead) || HeapForbids(address, bytes)) {
        return false;
    }
    if (bytes != 0) {
        std::memcpy(out, reinterpret_cast<const void*>(address), bytes);
    }
    return true;
}

bool EmulatedProcess::WriteMemory(std::uint64_t address, const void* data, std::size_t bytes) {
    // The stack has to grow before the access check, which would otherwise refuse a page that a
    // guest's write could have committed. If a later check fails, nothing is written, but the
    // stack stays grown.
    if (bytes != 0 && !GrowStackTo(address)) {
        return false;
    }
    if (!m_memory.Allows(address, bytes, kAccessWrite) || HeapForbids(address, bytes)) {
        return false;
    }
    if (bytes != 0) {
        std::memcpy(reinterpret_cast<void*>(address), data, bytes);
    }
    return true;
}

// Knows the DLL's image only; an address elsewhere, the program image included, gives false and
// leaves image unchanged. The lower bound is tested first so that the subtraction cannot wrap.
bool EmulatedProcess::FindImage(std::uint64_t address, ImageUnwindTable& image) const {
    if (address < m_imageBase || address - m_imageBase >= m_image.SizeOfImage()) {
        return false;
    }
    image.base = m_imageBase;
    image.size = m_image.SizeOfImage();
    image.functionsRva = m_image.ExceptionRva();
    image.functionsBytes = m_image.ExceptionBytes();
    return true;
}

// While a handler runs, this is its caller as it will be after the return, with the return address
// in rip and the stack pointer past it. Outside any import it is the processor's present state.
X64Context EmulatedProcess::CallerContext() const {
    return m_callers.empty() ? m_cpu->Context() : m_callers.back().context;
}

// Runs a guest function on behalf of a handler. The registers are saved before and restored after,
// with the result in rax, so the interrupted import finds its state again. When an exception
// passes through, nothing is restored: the level that takes a ResumeRequest sets its whole context
// anew.
std::uint64_t EmulatedProcess::CallGuest(std::uint64_t address,
                                         std::span<const std::uint64_t> arguments,
                                         std::uint64_t stackTop, const X64Context* continuation) {
    if (arguments.size() > 4) {
        Fail("the runner was asked to pass more than four arguments to guest code");
    }
    if (m_levels.size() >= kMaxNesting) {
        Fail("calls into guest code nest deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    // Shadow space and the return address below a 16-byte boundary, as a call leaves them.
    const std::uint64_t rsp = (stackTop & ~std::uint64_t{0xF}) - 0x28;
    const std::uint64_t sentinel = m_stubs.Sentinel();
    // WriteMemory comes before Allows because it commits stack pages down to rsp, which Allows
    // would otherwise find without access. Allows then covers the home area as well as the return
    // address.
    if (stackTop < 0x28 || !WriteMemory(rsp, &sentinel, sizeof(sentinel)) ||
        !m_memory.Allows(rsp, 0x28, kAccessRead | kAccessWrite)) {
        Fail("the stack for a call into guest code at " + Hex(rsp) + " is not writable");
    }
    X64Context saved = m_cpu->Context();
    X64Context context = saved;
    static constexpr Gpr kArgumentRegisters[] = {kRcx, kRdx, kR8, kR9};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        context.gpr[kArgumentRegisters[i]] = arguments[i];
    }
    context.gpr[kRsp] = rsp;
    context.rip = address;
    const std::uint64_t result = RunLevel(context, rsp, continuation);
    saved.gpr[kRax] = result;
    m_cpu->SetContext(saved);
    return result;
}

// Counts from the inside: with three levels open, 0 means index 2 and 2 means index 0. Null stands
// both for a level that does not exist and for one opened without a continuation. The pointer
// refers into the level itself, so it must not be kept after that level ends.
const X64Context* EmulatedProcess::Continuation(std::size_t fromInnermost) const {
    if (fromInnermost >= m_levels.size()) {
        return nullptr;
    }
    const Level& level = m_levels[m_levels.size() - 1 - fromInnermost];
    return level.continuation ? &*level.continuation : nullptr;
}

// Does not return to the handler. The exception unwinds the host frames between the handler and
// the level that owns the target stack, which closes their levels and caller records on the way.
void EmulatedProcess::Resume(const X64Context& context) {
    throw ResumeRequest{context};
}

// Does not return, and callers depend on it: Dispatch, for instance, calls the handler right after
// failing on a null one.
void EmulatedProcess::Fail(const std::string& message) {
    throw RunFailure{message};
}

}  // namespace pe_runner

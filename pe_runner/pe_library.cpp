// PeLibrary: reads and parses the file, creates the emulated process for it, and runs its
// start-up, exports and shut-down as the Windows loader does.
#include "pe_runner/pe_library.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "pe_runner/emulated_process.h"
#include "pe_runner/image/debug_symbols.h"
#include "pe_runner/image/pe_image.h"

namespace pe_runner {

namespace {

constexpr std::uint64_t kDllProcessDetach = 0;
constexpr std::uint64_t kDllProcessAttach = 1;
// Larger files are refused before they are read: no image needs that much.
constexpr std::uintmax_t kMaxFileBytes = 1u << 30;

// UTF-8 text as UTF-16; a malformed sequence becomes U+FFFD.
std::u16string Utf16FromUtf8(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length. A stray continuation byte (0x80
        // to 0xBF) or a lead of 0xF8 and above gets 0, which marks it invalid below.
        const int length = lead < 0x80           ? 1
                           : (lead >> 5) == 0x6  ? 2
                           : (lead >> 4) == 0xE  ? 3
                           : (lead >> 3) == 0x1E ? 4
                                                 : 0;
        char32_t value = length == 1   ? lead
                         : length == 2 ? lead & 0x1F
                         : length == 3 ? lead & 0x0F
                                       : lead & 0x07;
        bool valid = length != 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3F);
        }
        // Indexed by length, the smallest value that needs that many bytes. It rejects overlong
        // forms: C0 80 decodes to 0, which is below 0x80. Surrogate values are refused too,
        // because UTF-16 reserves them for pairs.
        constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && value >= kLeast[length] && value <= 0x10FFFF &&
                (value < 0xD800 || value > 0xDFFF);
        // Only one byte is skipped, so a good character right after a broken sequence survives: E2
        // 82 41 gives U+FFFD, U+FFFD, then 'A'.
        if (!valid) {
            out += u'\xFFFD';
            ++i;
            continue;
        }
        // Values past 0xFFFF need a surrogate pair. For U+1F600 the remainder is 0xF600, whose
        // upper bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
        if (value >= 0x10000) {
            value -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (value >> 10));
            out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
        } else {
            out += static_cast<char16_t>(value);
        }
        i += static_cast<std::size_t>(length);
    }
    return out;
}

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    // The error_code overload reports a missing file through status instead of throwing, so the
    // failure reaches the caller as text. A file of exactly kMaxFileBytes is still accepted.
    std::error_code status;
    const std::uintmax_t size = std::filesystem::file_size(path, status);
    if (status) {
        error = "cannot read " + path + ": " + status.message();
        return false;
    }
    if (size > kMaxFileBytes) {
        error = "cannot read " + path + ": the file is too large for an image";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

// Drives one process through attach, export calls and detach. Start must succeed before CallExport
// will run anything, and the destructor detaches a library that is still loaded.
class EmulatedLibrary final : public PeLibrary {
public:
    explicit EmulatedLibrary(std::unique_ptr<EmulatedProcess> process)
        : m_process(std::move(process)) {}

    // A destructor has no way to report an error, so the text is dropped. After a failed Start or
    // an earlier Unload this does nothing, because m_loaded is false.
    ~EmulatedLibrary() override {
        std::string ignored;
        Unload(ignored);
    }

    // The TLS callbacks, then the entry point, for DLL_PROCESS_ATTACH. When the entry point
    // returns FALSE the library is told DLL_PROCESS_DETACH and stays unloaded.
    bool Start(std::string& error) {
        // Each public operation resets the count and Run adds to it, so the total covers all the
        // TLS callbacks and the entry point together.
        m_instructions = 0;
        if (!NotifyTls(kDllProcessAttach, error)) {
            return false;
        }
        std::uint64_t result = 1;
        if (!CallEntryPoint(kDllProcessAttach, result, error)) {
            return false;
        }
        // DllMain returns a 32-bit BOOL, so only the low half of rax counts: 0x100000000 is FALSE
        // here.
        if (static_cast<std::uint32_t>(result) == 0) {
            // Errors from this clean-up are discarded so that the caller sees the refusal itself.
            // m_loaded is still false, so the destructor does not detach a second time.
            std::string ignored;
            CallEntryPoint(kDllProcessDetach, result, ignored);
            NotifyTls(kDllProcessDetach, ignored);
            error = m_process->FileName() + ": DllMain returned FALSE for DLL_PROCESS_ATTACH";
            return false;
        }
        m_loaded = true;
        return true;
    }

    bool HasExport(const std::string& name) const override {
        const ImageExport* found = m_process->Image().FindExport(name);
        // A forwarded export names a function in another module and has no code in this image to
        // call. CallExport applies the same test.
        return found != nullptr && !found->forwarded;
    }

    bool CallExport(const std::string& name, std::uint64_t& result, std::string& error) override {
        m_instructions = 0;
        // Both tests are needed: emulated code can free the image's last reference during a call,
        // which unmaps it while m_loaded is still true.
        if (!m_loaded || !m_process->ImageMapped()) {
            error = m_process->FileName() + " is unloaded";
            return false;
        }
        const ImageExport* found = m_process->Image().FindExport(name);
        if (found == nullptr || found->forwarded) {
            error = m_process->FileName() + " has no export " + name;
            return false;
        }
        const bool called = Run(m_process->ImageBase() + found->rva, {}, result, error);
        if (!called) {
            error = name + ": " + error;
        }
        return called;
    }

    bool Unload(std::string& error) override {
        // The image's last reference freed inside a call unloaded it already.
        if (!m_loaded || !m_process->ImageMapped()) {
            m_loaded = false;
            return true;
        }
        // Cleared before any code runs, so a detach that fails is not tried again by a later
        // Unload or by the destructor.
        m_loaded = false;
        m_instructions = 0;
        std::uint64_t result = 0;
        // A failed entry point skips the TLS callbacks and the heap check, leaving its own error
        // in place. The value DllMain returns for detach is not examined.
        if (!CallEntryPoint(kDllProcessDetach, result, error) ||
            !NotifyTls(kDllProcessDetach, error)) {
            return false;
        }
        // Checked last, so that damage done by the detach code itself is also found.
        if (!m_process->CheckHeaps(error)) {
            error = m_process->FileName() + " at unload: " + error;
            return false;
        }
        return true;
    }

    std::uint64_t LastCallInstructions() const override { return m_instructions; }

private:
    // The instructions are added even when the call fails, so a run that was cut short still shows
    // up in LastCallInstructions. The span refers to the caller's braced list, which lives until
    // Run returns.
    bool Run(std::uint64_t address, std::initializer_list<std::uint64_t> arguments,
             std::uint64_t& result, std::string& error) {
        const bool called = m_process->Call(
            address, std::span<const std::uint64_t>(arguments.begin(), arguments.size()), result,
            error);
        m_instructions += m_process->CallInstructions();
        return called;
    }

    static const char* ReasonName(std::uint64_t reason) {
        return reason == kDllProcessAttach ? "DLL_PROCESS_ATTACH" : "DLL_PROCESS_DETACH";
    }

    bool CallEntryPoint(std::uint64_t reason, std::uint64_t& result, std::string& error) {
        const std::uint32_t entry = m_process->Image().EntryPointRva();
        // An entry RVA of 0 means the image has no entry point. The result is set to 1 so that
        // Start takes this as a successful attach.
        if (entry == 0) {
            result = 1;
            return true;
        }
        const std::uint64_t base = m_process->ImageBase();
        // The arguments are DllMain's three: the module handle, which is the image base, then the
        // reason and a reserved value of 0.
        if (!Run(base + entry, {base, reason, 0}, result, error)) {
            error = m_process->FileName() + ": DllMain for " + ReasonName(reason) + ": " + error;
            return false;
        }
        return true;
    }

    bool NotifyTls(std::uint64_t reason, std::string& error) {
        const std::optional<ImageTls>& tls = m_process->Image().Tls();
        if (!tls) {
            return true;
        }
        const std::uint64_t base = m_process->ImageBase();
        // Callbacks run in table order for both reasons, and the first failure stops the rest.
        // They take the same arguments as DllMain but return nothing, so the result is ignored.
        for (const std::uint32_t callback : tls->callbackRvas) {
            std::uint64_t ignored = 0;
            if (!Run(base + callback, {base, reason, 0}, ignored, error)) {
                error = m_process->FileName() + ": TLS callback for " + ReasonName(reason) + ": " +
                        error;
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<EmulatedProcess> m_process;
    // True from the end of a successful Start until Unload begins. It can stay true after the
    // image has unmapped itself, hence the ImageMapped tests beside it.
    bool m_loaded = false;
    std::uint64_t m_instructions = 0;
};

}  // namespace

std::unique_ptr<PeLibrary> PeLibrary::Load(const std::string& path, const LoadOptions& options,
                                           std::string& error) {
    std::vector<std::uint8_t> bytes;
    if (!ReadFile(path, bytes, error)) {
        return nullptr;
    }
    const std::string fileName = std::filesystem::path(path).filename().string();
    std::optional<PeImage> image = PeImage::Parse(std::move(bytes), fileName, error);
    if (!image) {
        return nullptr;
    }
    // Must come before the image is moved into the process. It takes the host path because the
    // debug file is looked for beside the image.
    AddDebugFileSymbols(*image, path);
    ProcessOptions processOptions;
    processOptions.presentedPath = options.presentedPath;
    if (processOptions.presentedPath.empty()) {
        // If the absolute path cannot be formed, the path is used as it was given. Normalising is
        // purely textual: /a/./b/../x.dll becomes /a/x.dll.
        std::error_code ignored;
        const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
        processOptions.presentedPath =
            Utf16FromUtf8((absolute.empty() ? std::filesystem::path(path) : absolute)
                              .lexically_normal()
                              .string());
    }
    processOptions.registryScript = options.registryScript;
    processOptions.instructionLimit = options.instructionLimit;
    processOptions.atPreferredBase = options.atPreferredBase;
    processOptions.programPath = options.programPath;
    std::unique_ptr<EmulatedProcess> process =
        EmulatedProcess::Create(std::move(*image), fileName, std::move(processOptions), error);
    if (!process) {
        return nullptr;
    }
    // Held as the concrete type because Start is not part of PeLibrary. If it fails, the library
    // and its process are destroyed on return.
    auto library = std::make_unique<EmulatedLibrary>(std::move(process));
    if (!library->Start(error)) {
        return nullptr;
    }
    return library;
}

}  // namespace pe_runner

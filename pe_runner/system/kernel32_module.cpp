// KERNEL32: the module and resource functions, the runner's own. The image is the one module
// there is: it is shown the path it is presented as, loading that path as data gives its own
// image back (a handle with a low tag bit, as Windows gives data modules), and its resources are
// read in place from its resource directory. The system DLLs it names get pseudo handles whose
// exports are the runner's import handlers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pe_runner/system/import_call.h"
#include "pe_runner/system/imports.h"
#include "platform/windows/last_error_api.h"
#include "platform/windows/library_api.h"
#include "platform/windows/module_api.h"
#include "platform/windows/text_api.h"

namespace pe_runner {

namespace {

constexpr std::array<std::string_view, 8> kSystemDlls = {
    "KERNEL32.dll", "KERNELBASE.dll", "ntdll.dll",    "ADVAPI32.dll",
    "USER32.dll",   "ole32.dll",      "OLEAUT32.dll", "msvcrt.dll",
};
constexpr std::size_t kAdvapi32 = 3;
static_assert(kSystemDlls.size() <= ImportStubs::kMaxPseudoModules);

constexpr DWORD kDataFileFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
constexpr DWORD kModuleHandleFlags = 0x1 /* PIN */ | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                                     GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
constexpr std::uint16_t kRegistryScriptId = 101;

// The host platform's registry module, which a test may hide exports of.
HMODULE PlatformAdvapi32() {
    return ::GetModuleHandleW(u"Advapi32.dll");
}

// name as ASCII, or nullopt when it holds anything else.
std::optional<std::string> Ascii(const WCHAR* name) {
    std::string text;
    for (const WCHAR* unit = name; *unit != 0; ++unit) {
        if (*unit >= 0x80) {
            return std::nullopt;
        }
        text += static_cast<char>(*unit);
    }
    return text;
}

// The file-name part of a Windows or host path.
std::u16string_view FileNamePart(std::u16string_view path) {
    const std::size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

std::u16string WithoutDll(std::u16string_view name) {
    std::u16string text(name);
    if (text.size() > 4 && lstrcmpiW(text.c_str() + text.size() - 4, u".dll") == 0) {
        text.resize(text.size() - 4);
    }
    return text;
}

// The module that name names: the image itself (by its presented file name) or a system DLL.
std::optional<std::uint64_t> ModuleNamed(ImportCall& call, const WCHAR* name) {
    EmulatedProcess& process = call.Process();
    const std::u16string own = WithoutDll(FileNamePart(process.State().presentedPath));
    if (lstrcmpiW(WithoutDll(name).c_str(), own.c_str()) == 0) {
        return process.ImageBase();
    }
    const std::optional<std::string> ascii = Ascii(name);
    if (!ascii) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kSystemDlls.size(); ++i) {
        if (SameDll(*ascii, kSystemDlls[i])) {
            if (i == kAdvapi32 && PlatformAdvapi32() == nullptr) {
                return std::nullopt;
            }
            return process.Stubs().PseudoModule(i);
        }
    }
    return std::nullopt;
}

std::uint64_t ModuleHandle(ImportCall& call, const WCHAR* name) {
    if (name == nullptr) {
        return call.Process().ImageBase();
    }
    const std::optional<std::uint64_t> module = ModuleNamed(call, name);
    if (!module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return *module;
}

// True when module is the image as code (a null module stands for the process's program,
// which the image stands in for).
bool IsImage(ImportCall& call, std::uint64_t module) {
    return module == 0 || module == call.Process().ImageBase();
}

bool IsDataModule(ImportCall& call, std::uint64_t module) {
    return call.Process().State().dataModules.contains(module);
}

std::uint64_t ModuleHandleOfName(ImportCall& call) {
    return ModuleHandle(call, call.WideString(0));
}

std::uint64_t ModuleHandleEx(ImportCall& call) {
    const DWORD flags = call.Arg32(0);
    void* const module = call.Writable(2, sizeof(std::uint64_t));
    // The guest's pointer need not be aligned, which the processor allows: stored byte-wise.
    const auto store = [module](std::uint64_t handle) {
        std::memcpy(module, &handle, sizeof(handle));
    };
    if (module == nullptr || (flags & ~kModuleHandleFlags) != 0) {
        if (module != nullptr) {
            store(0);
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
        const std::uint64_t address = call.Arg(1);
        EmulatedProcess& process = call.Process();
        if (address - process.ImageBase() >= process.Image().SizeOfImage()) {
            store(0);
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        store(process.ImageBase());
        return TRUE;
    }
    const std::uint64_t handle = ModuleHandle(call, call.WideString(1));
    store(handle);
    return Win32Bool(handle != 0);
}

// The same truncation as the platform's: exactly size units, the last a NUL, with
// ERROR_INSUFFICIENT_BUFFER when the path does not fit.
std::uint64_t ModuleFileName(ImportCall& call) {
    const std::uint64_t module = call.Arg(0);
    const DWORD size = call.Arg32(2);
    auto* buffer = static_cast<WCHAR*>(call.Writable(1, std::uint64_t{size} * sizeof(WCHAR)));
    if (!IsImage(call, module)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::u16string& path = call.Process().State().presentedPath;
    if (path.size() < size) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = 0;
        return path.size();
    }
    std::copy(path.begin(), path.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

std::uint64_t ProcAddress(ImportCall& call) {
    const std::uint64_t module = call.Arg(0);
    const std::uint64_t procName = call.Arg(1);
    EmulatedProcess& process = call.Process();
    // Values below 0x10000 are ordinals, which the runner's modules do not export by.
    const char* name = procName > 0xFFFF ? call.String(1) : nullptr;
    if (IsImage(call, module)) {
        const ImageExport* found = name != nullptr ? process.Image().FindExport(name) : nullptr;
        if (found == nullptr || found->forwarded) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return 0;
        }
        return process.ImageBase() + found->rva;
    }
    const std::optional<std::size_t> index = process.Stubs().PseudoModuleIndex(module);
    if (!index || *index >= kSystemDlls.size()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (name == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    const std::string_view dll = kSystemDlls[*index];
    const ImportHandler handler = FindImportHandler(dll, name);
    if (*index == kAdvapi32) {
        // The platform decides what its registry module exports.
        const HMODULE advapi = PlatformAdvapi32();
        if (advapi == nullptr || ::GetProcAddress(advapi, name) == nullptr) {
            return 0;
        }
    } else if (handler == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    const std::optional<std::uint64_t> stub = process.Stubs().StubFor(dll, name, handler);
    if (!stub) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return *stub;
}

std::uint64_t LoadModule(ImportCall& call) {
    const WCHAR* file = call.WideString(0);
    const DWORD flags = call.Arg32(2);
    EmulatedProcess& process = call.Process();
    if (file == nullptr || call.Arg(1) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool asData = (flags & kDataFileFlags) != 0;
    if (lstrcmpiW(file, process.State().presentedPath.c_str()) == 0) {
        if (!asData) {
            return process.ImageBase();
        }
        const std::uint64_t handle =
            process.ImageBase() | ((flags & LOAD_LIBRARY_AS_IMAGE_RESOURCE) != 0 ? 2 : 1);
        ++process.State().dataModules[handle];
        return handle;
    }
    if (!asData && FileNamePart(file) == std::u16string_view(file)) {
        if (const std::optional<std::uint64_t> module = ModuleNamed(call, file)) {
            return *module;
        }
    }
    SetLastError(asData ? ERROR_FILE_NOT_FOUND : ERROR_MOD_NOT_FOUND);
    return 0;
}

std::uint64_t FreeModule(ImportCall& call) {
    const std::uint64_t module = call.Arg(0);
    EmulatedProcess& process = call.Process();
    auto& dataModules = process.State().dataModules;
    if (const auto found = dataModules.find(module); found != dataModules.end()) {
        if (--found->second == 0) {
            dataModules.erase(found);
        }
        return TRUE;
    }
    if (module == process.ImageBase() || process.Stubs().PseudoModuleIndex(module)) {
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// A FindResourceW type or name: an integer below 0x10000, "#" and a decimal number, or a string.
struct ResourceArgument {
    std::optional<std::uint16_t> id;
    const WCHAR* name = nullptr;
};

ResourceArgument ReadResourceArgument(ImportCall& call, unsigned index) {
    const std::uint64_t value = call.Arg(index);
    if (value <= 0xFFFF) {
        return {static_cast<std::uint16_t>(value), nullptr};
    }
    const WCHAR* text = call.WideString(index);
    if (text[0] == u'#' && text[1] != 0) {
        std::uint32_t number = 0;
        const WCHAR* digit = text + 1;
        for (; *digit >= u'0' && *digit <= u'9' && number <= 0xFFFF; ++digit) {
            number = number * 10 + (*digit - u'0');
        }
        if (*digit == 0 && number <= 0xFFFF) {
            return {static_cast<std::uint16_t>(number), nullptr};
        }
    }
    return {std::nullopt, text};
}

bool Matches(const ResourceKey& key, const ResourceArgument& argument) {
    if (argument.id) {
        const auto* id = std::get_if<std::uint16_t>(&key);
        return id != nullptr && *id == *argument.id;
    }
    const auto* name = std::get_if<std::u16string>(&key);
    return name != nullptr && lstrcmpiW(name->c_str(), argument.name) == 0;
}

std::uint64_t FindResourceEntry(ImportCall& call) {
    const std::uint64_t module = call.Arg(0);
    const ResourceArgument name = ReadResourceArgument(call, 1);
    const ResourceArgument type = ReadResourceArgument(call, 2);
    EmulatedProcess& process = call.Process();
    if (process.Stubs().PseudoModuleIndex(module)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    if (!IsImage(call, module) && !IsDataModule(call, module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const RunnerState& state = process.State();
    if (state.scriptEntry != 0 && name.id == kRegistryScriptId &&
        Matches(std::u16string(u"REGISTRY"), type)) {
        return state.scriptEntry;
    }
    const std::vector<ImageResource>& resources = process.Image().Resources();
    if (resources.empty()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    bool typeFound = false;
    const ImageResource* chosen = nullptr;
    constexpr std::uint16_t kEnglishUnitedStates = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    for (const ImageResource& resource : resources) {
        if (!Matches(resource.type, type)) {
            continue;
        }
        typeFound = true;
        if (!Matches(resource.name, name)) {
            continue;
        }
        // LANG_NEUTRAL, else English (United States), else the first.
        const auto rank = [&](const ImageResource& r) {
            return r.language == LANG_NEUTRAL ? 0 : r.language == kEnglishUnitedStates ? 1 : 2;
        };
        if (chosen == nullptr || rank(resource) < rank(*chosen)) {
            chosen = &resource;
        }
    }
    if (chosen == nullptr) {
        SetLastError(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return process.ImageBase() + chosen->entryRva;
}

// The data and size of the resource whose handle FindResourceW gave; false for any other value.
bool ResourceData(ImportCall& call, std::uint64_t handle, std::uint64_t& data,
                  std::uint32_t& bytes) {
    EmulatedProcess& process = call.Process();
    const RunnerState& state = process.State();
    if (state.scriptEntry != 0 && handle == state.scriptEntry) {
        data = state.scriptData;
        bytes = state.scriptBytes;
        return true;
    }
    for (const ImageResource& resource : process.Image().Resources()) {
        if (handle == process.ImageBase() + resource.entryRva) {
            data = process.ImageBase() + resource.dataRva;
            bytes = resource.size;
            return true;
        }
    }
    return false;
}

std::uint64_t LoadResourceData(ImportCall& call) {
    std::uint64_t data = 0;
    std::uint32_t bytes = 0;
    if (!ResourceData(call, call.Arg(1), data, bytes)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return data;
}

std::uint64_t ResourceSize(ImportCall& call) {
    std::uint64_t data = 0;
    std::uint32_t bytes = 0;
    if (!ResourceData(call, call.Arg(1), data, bytes)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return bytes;
}

// Resources need no locking: the handle is the address of the bytes.
std::uint64_t LockResourceData(ImportCall& call) {
    return call.Arg(0);
}

constexpr ImportDefinition kImports[] = {
    {"GetModuleHandleW", &ModuleHandleOfName}, {"GetModuleHandleExW", &ModuleHandleEx},
    {"GetModuleFileNameW", &ModuleFileName},   {"GetProcAddress", &ProcAddress},
    {"LoadLibraryExW", &LoadModule},           {"FreeLibrary", &FreeModule},
    {"FindResourceW", &FindResourceEntry},     {"LoadResource", &LoadResourceData},
    {"SizeofResource", &ResourceSize},         {"LockResource", &LockResourceData},
};

}  // namespace

std::span<const ImportDefinition> Kernel32ModuleImports() {
    return kImports;
}

}  // namespace pe_runner

// KERNEL32: the module and resource functions, the runner's own. The modules are the image, shown
// the path it is presented as; the program image, which a null module stands for; views of the
// image's file that LoadLibraryExW maps as data (their handles tagged in the low bits as Windows
// tags them); and the system DLLs, whose pseudo handles export the runner's import handlers.
// The image and the data views are reference-counted as on Windows: the last FreeLibrary
// unmaps them, so that a later access is an access violation.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pe_runner/system/export_catalogue.h"
#include "pe_runner/system/import_binding.h"
#include "pe_runner/system/import_call.h"
#include "pe_runner/system/imports.h"
#include "platform/windows/last_error_api.h"
#include "platform/windows/library_api.h"
#include "platform/windows/module_api.h"
#include "platform/windows/text_api.h"

namespace pe_runner {

namespace {

// The system DLLs of Windows 6.0 that the process holds: those the runner serves, and ntdll.
constexpr std::array<std::string_view, 7> kSystemDlls = {
    "KERNEL32.dll", "ntdll.dll",    "ADVAPI32.dll", "USER32.dll",
    "ole32.dll",    "OLEAUT32.dll", "msvcrt.dll",
};
constexpr std::size_t kAdvapi32 = 2;
static_assert(kSystemDlls.size() <= ImportStubs::kMaxPseudoModules);

constexpr DWORD kDataFileFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
// The flags the loader of Windows 6.0 knows: DONT_RESOLVE_DLL_REFERENCES, the data-file flags,
// LOAD_WITH_ALTERED_SEARCH_PATH and LOAD_IGNORE_CODE_AUTHZ_LEVEL.
constexpr DWORD kKnownLoadFlags = 0x1 | kDataFileFlags | 0x8 | 0x10;
constexpr DWORD kPinModule = 0x1;  // GET_MODULE_HANDLE_EX_FLAG_PIN
constexpr DWORD kModuleHandleFlags = kPinModule | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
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
    // A name with a path names the file; one without, the module's file name.
    const bool hasPath = FileNamePart(name) != std::u16string_view(name);
    if (process.ImageMapped() &&
        (hasPath ? lstrcmpiW(name, process.State().presentedPath.c_str()) == 0
                 : lstrcmpiW(WithoutDll(name).c_str(), own.c_str()) == 0)) {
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
        return call.Process().ProgramBase();
    }
    const std::optional<std::uint64_t> module = ModuleNamed(call, name);
    if (!module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return *module;
}

// True when module is the image, loaded as code.
bool IsImage(ImportCall& call, std::uint64_t module) {
    return call.Process().ImageMapped() && module == call.Process().ImageBase();
}

// True when module is the process's program, which a null module stands for.
bool IsProgram(ImportCall& call, std::uint64_t module) {
    return module == 0 || module == call.Process().ProgramBase();
}

// Adds a reference to module when it is the image (the others are never unloaded).
void AddReference(ImportCall& call, std::uint64_t module) {
    if (IsImage(call, module)) {
        ++call.Process().State().imageReferences;
    }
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
    std::uint64_t handle = 0;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
        const std::uint64_t address = call.Arg(1);
        EmulatedProcess& process = call.Process();
        if (process.ImageMapped() &&
            address - process.ImageBase() < process.Image().SizeOfImage()) {
            handle = process.ImageBase();
        } else if (address - process.ProgramBase() < kGuestPageBytes) {
            handle = process.ProgramBase();
        } else {
            store(0);
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
    } else {
        handle = ModuleHandle(call, call.WideString(1));
    }
    store(handle);
    if (handle != 0 && (flags & kPinModule) != 0) {
        call.Process().State().imagePinned |= IsImage(call, handle);
    } else if (handle != 0 && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
        AddReference(call, handle);
    }
    return Win32Bool(handle != 0);
}

// The same truncation as the platform's: exactly size units, the last a NUL, with
// ERROR_INSUFFICIENT_BUFFER when the path does not fit.
std::uint64_t ModuleFileName(ImportCall& call) {
    const std::uint64_t module = call.Arg(0);
    const DWORD size = call.Arg32(2);
    auto* buffer = static_cast<WCHAR*>(call.Writable(1, std::uint64_t{size} * sizeof(WCHAR)));
    if (!IsImage(call, module) && !IsProgram(call, module)) {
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
    const RunnerState& state = call.Process().State();
    const std::u16string& path = IsProgram(call, module) ? state.programPath : state.presentedPath;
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
    // Values below 0x10000 are ordinals.
    const char* name = procName > 0xFFFF ? call.String(1) : nullptr;
    const auto ordinal = static_cast<std::uint16_t>(procName);
    if (IsImage(call, module)) {
        const ImageExport* found = name != nullptr ? process.Image().FindExport(name)
                                                   : process.Image().FindExport(ordinal);
        if (found == nullptr || found->forwarded) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return 0;
        }
        return process.ImageBase() + found->rva;
    }
    if (IsProgram(call, module)) {
        SetLastError(ERROR_PROC_NOT_FOUND);  // the program exports nothing
        return 0;
    }
    const std::optional<std::size_t> index = process.Stubs().PseudoModuleIndex(module);
    if (!index || *index >= kSystemDlls.size()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::string_view dll = kSystemDlls[*index];
    const CatalogueDll* catalogued = FindCatalogueDll(dll);
    std::optional<std::string_view> function;
    if (catalogued != nullptr) {
        function = name != nullptr ? std::optional<std::string_view>(name)
                                   : FunctionAtOrdinal(*catalogued, ordinal);
    }
    // Served, and exported by the oldest Windows the image admits.
    const ImportDefinition* definition =
        function && Exports(*catalogued, *function) ? FindImport(dll, *function) : nullptr;
    if (definition == nullptr || definition->since > OldestWindows(process.Image())) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    if (*index == kAdvapi32) {
        // The platform decides what its registry module exports.
        const HMODULE advapi = PlatformAdvapi32();
        if (advapi == nullptr || ::GetProcAddress(advapi, definition->function) == nullptr) {
            return 0;
        }
    }
    const std::optional<std::uint64_t> stub =
        process.Stubs().StubFor(dll, definition->function, definition->handler);
    if (!stub) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return *stub;
}

// Maps a view of the image's file as a data module: the file's bytes, or with flags holding
// LOAD_LIBRARY_AS_IMAGE_RESOURCE the image's layout; the handle, or 0 with the last error set.
std::uint64_t LoadDataModule(ImportCall& call, DWORD flags) {
    EmulatedProcess& process = call.Process();
    const PeImage& image = process.Image();
    RunnerState& state = process.State();
    const bool imageLayout = (flags & LOAD_LIBRARY_AS_IMAGE_RESOURCE) != 0;
    std::vector<std::uint8_t> laidOut;
    std::span<const std::uint8_t> content = image.File();
    if (imageLayout) {
        laidOut.assign(image.SizeOfImage(), 0);
        image.MapInto(laidOut, image.PreferredBase());  // as it lies, unrelocated
        content = laidOut;
    }
    // A served registry script follows the content: a data entry (offset, size, code page,
    // reserved), then its bytes.
    constexpr std::uint64_t kEntryBytes = 16;
    const std::uint64_t scriptAt = (content.size() + 15) / 16 * 16;
    const std::uint64_t pad =
        state.scriptEntry != 0 ? scriptAt - content.size() + kEntryBytes + state.scriptBytes : 0;
    const std::uint64_t view = process.MapView(content, pad);
    if (view == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    RunnerState::DataModule module{view, imageLayout, 0};
    if (state.scriptEntry != 0) {
        module.scriptEntry = view + scriptAt;
        std::memcpy(reinterpret_cast<void*>(module.scriptEntry + 4), &state.scriptBytes, 4);
        std::memcpy(reinterpret_cast<void*>(module.scriptEntry + kEntryBytes),
                    reinterpret_cast<const void*>(state.scriptData), state.scriptBytes);
    }
    const std::uint64_t handle = view | (imageLayout ? 2 : 1);
    state.dataModules.emplace(handle, module);
    return handle;
}

std::uint64_t LoadModule(ImportCall& call) {
    const WCHAR* file = call.WideString(0);
    const DWORD flags = call.Arg32(2);
    EmulatedProcess& process = call.Process();
    if (file == nullptr || call.Arg(1) != 0 || (flags & ~kKnownLoadFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool asData = (flags & kDataFileFlags) != 0;
    if (lstrcmpiW(file, process.State().presentedPath.c_str()) == 0) {
        if (asData) {
            return LoadDataModule(call, flags);
        }
        AddReference(call, process.ImageBase());
        return process.ImageBase();
    }
    if (!asData && FileNamePart(file) == std::u16string_view(file)) {
        if (const std::optional<std::uint64_t> module = ModuleNamed(call, file)) {
            AddReference(call, *module);
            return *module;
        }
    }
    SetLastError(asData ? ERROR_FILE_NOT_FOUND : ERROR_MOD_NOT_FOUND);
    return 0;
}

std::uint64_t FreeModule(ImportCall& call) {
    const std::uint64_t module = call.Arg(0);
    EmulatedProcess& process = call.Process();
    RunnerState& state = process.State();
    if (const auto found = state.dataModules.find(module); found != state.dataModules.end()) {
        const std::uint64_t view = found->second.view;
        state.dataModules.erase(found);
        process.UnmapView(view, "a data view of " + process.FileName());
        return TRUE;
    }
    if (IsImage(call, module)) {
        if (!state.imagePinned && --state.imageReferences == 0) {
            process.UnloadImage(call.StackTop());
        }
        return TRUE;
    }
    if (module == process.ProgramBase() || process.Stubs().PseudoModuleIndex(module)) {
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

// A module that holds the image's resources: the image as code, or a data view of its file.
struct ResourceModule {
    std::uint64_t base = 0;
    bool flat = false;              // a data file: the file's bytes as they are
    std::uint64_t scriptEntry = 0;  // the served registry script's data entry, 0: none
};

std::optional<ResourceModule> ResourceModuleOf(ImportCall& call, std::uint64_t module) {
    EmulatedProcess& process = call.Process();
    const RunnerState& state = process.State();
    if (IsImage(call, module)) {
        return ResourceModule{process.ImageBase(), false, state.scriptEntry};
    }
    if (const auto found = state.dataModules.find(module); found != state.dataModules.end()) {
        return ResourceModule{found->second.view, !found->second.imageLayout,
                              found->second.scriptEntry};
    }
    return std::nullopt;
}

// Where the byte at rva of the image lies in module; 0 when a data file does not hold it.
std::uint64_t AddressIn(ImportCall& call, const ResourceModule& module, std::uint32_t rva) {
    if (!module.flat) {
        return module.base + rva;
    }
    const std::optional<std::uint32_t> offset = call.Process().Image().FileOffsetOf(rva);
    return offset ? module.base + *offset : 0;
}

std::uint64_t FindResourceEntry(ImportCall& call) {
    const std::uint64_t module = call.Arg(0);
    const ResourceArgument name = ReadResourceArgument(call, 1);
    const ResourceArgument type = ReadResourceArgument(call, 2);
    EmulatedProcess& process = call.Process();
    // The program and the system DLLs hold no resources the runner has.
    if (IsProgram(call, module) || process.Stubs().PseudoModuleIndex(module)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    const std::optional<ResourceModule> holder = ResourceModuleOf(call, module);
    if (!holder) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (holder->scriptEntry != 0 && name.id == kRegistryScriptId &&
        Matches(std::u16string(u"REGISTRY"), type)) {
        return holder->scriptEntry;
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
    const std::uint64_t entry = chosen != nullptr ? AddressIn(call, *holder, chosen->entryRva) : 0;
    if (entry == 0) {
        SetLastError(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return entry;
}

// The data and size of the resource whose handle FindResourceW gave. A handle in a module that
// FreeLibrary unmapped ends the call, as reading its data entry does on Windows; false for any
// other value.
bool ResourceData(ImportCall& call, std::uint64_t handle, std::uint64_t& data,
                  std::uint32_t& bytes) {
    EmulatedProcess& process = call.Process();
    const RunnerState& state = process.State();
    std::vector<ResourceModule> holders;
    if (const std::optional<ResourceModule> image = ResourceModuleOf(call, process.ImageBase())) {
        holders.push_back(*image);
    }
    for (const auto& [module, ignored] : state.dataModules) {
        holders.push_back(*ResourceModuleOf(call, module));
    }
    for (const ResourceModule& holder : holders) {
        if (holder.scriptEntry != 0 && handle == holder.scriptEntry) {
            data = holder.scriptEntry == state.scriptEntry ? state.scriptData : handle + 16;
            bytes = state.scriptBytes;
            return true;
        }
        for (const ImageResource& resource : process.Image().Resources()) {
            if (handle == AddressIn(call, holder, resource.entryRva)) {
                data = AddressIn(call, holder, resource.dataRva);
                bytes = resource.size;
                return data != 0;
            }
        }
    }
    if (const std::optional<std::string> freed = process.FreedRangeAt(handle)) {
        call.Fail("access violation reading " + Hex(handle) + " in " + *freed +
                  ", which FreeLibrary unmapped");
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

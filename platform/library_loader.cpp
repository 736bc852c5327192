// The module table behind LoadLibraryExW and FreeLibrary, and the resource functions over it.
//
// Data modules are files read for their resources (ResourceImage). Code modules are host
// shared libraries opened with dlopen; the table keeps one reference of the dynamic linker to
// each and counts the loads itself, so that the entry point sees one attach and one detach.
#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_path.h"
#include "platform/last_error_api.h"
#include "platform/library_api.h"
#include "platform/library_loader.h"
#include "platform/loaded_objects.h"
#include "platform/pe_resources.h"
#include "platform/resource_image.h"

namespace host {

namespace {

constexpr DWORD kDataFileFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
constexpr DWORD kHandleFlags =
    GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
constexpr char kEntryPointName[] = "DllMain";

using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

thread_local std::string t_loadMessage;

// Owns one reference of the dynamic linker to a library and drops it with dlclose.
class LibraryReference {
public:
    explicit LibraryReference(void* handle) noexcept : m_handle(handle) {}
    ~LibraryReference() {
        if (m_handle != nullptr) {
            dlclose(m_handle);
        }
    }
    LibraryReference(LibraryReference&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)) {}
    LibraryReference& operator=(LibraryReference&&) = delete;
    LibraryReference(const LibraryReference&) = delete;
    LibraryReference& operator=(const LibraryReference&) = delete;

    void* get() const noexcept { return m_handle; }

private:
    void* m_handle;
};

// The address of symbol when library itself defines it (not a library it depends on, which
// dlsym also searches), else null.
void* OwnSymbol(const LibraryReference& library, HMODULE base, const char* symbol) {
    void* const address = dlsym(library.get(), symbol);
    return address != nullptr && LoadedObjectAt(address) == base ? address : nullptr;
}

// One library loaded as code: the dynamic linker's reference to it, its load address (its
// handle), its entry point, the count of its loads not yet freed, and the resources of its
// file, when the file has readable ones.
class CodeModule {
public:
    CodeModule(LibraryReference library, HMODULE base, std::optional<ResourceImage> resources)
        : m_library(std::move(library)),
          m_base(base),
          m_entryPoint(reinterpret_cast<EntryPoint>(OwnSymbol(m_library, base, kEntryPointName))),
          m_resources(std::move(resources)) {}

    // Calls the entry point for reason; TRUE for a library without one.
    BOOL Notify(DWORD reason) const {
        return m_entryPoint != nullptr ? m_entryPoint(m_base, reason, nullptr) : TRUE;
    }

    void* FindSymbol(const char* name) const { return OwnSymbol(m_library, m_base, name); }
    const ResourceImage* resources() const { return m_resources ? &*m_resources : nullptr; }

    // Loads not yet freed; 0 while the library is being unloaded.
    unsigned references() const { return m_references; }
    void AddReference() { ++m_references; }
    void DropReference() { --m_references; }

private:
    LibraryReference m_library;
    HMODULE m_base;
    EntryPoint m_entryPoint;
    unsigned m_references = 1;
    std::optional<ResourceImage> m_resources;
};

// The handle of a data module: the address of its bytes, which is aligned as every heap block
// is, with the low bit set, so that it is never a load address.
HMODULE DataModuleHandle(const ResourceImage& image) {
    return reinterpret_cast<HMODULE>(reinterpret_cast<ULONG_PTR>(image.base()) | 1);
}

// The modules that LoadLibraryExW loaded and FreeLibrary has not released, by handle. Every
// member is used under mutex(), which is recursive because an entry point, called under it, may
// load, free and look up modules itself.
class ModuleTable {
public:
    std::recursive_mutex& mutex() { return m_mutex; }

    HMODULE AddData(ResourceImage image);
    // Loads the library at path (absolute) as code, or counts one more load of it.
    HMODULE LoadCode(const std::string& path, LONG* error);
    LONG Free(HMODULE module);
    // The resources of module; null with *error set when it has none or is unknown.
    const ResourceIndex* ResourcesOf(HMODULE module, LONG* error) const;
    CodeModule* FindCode(HMODULE module) const;

private:
    std::recursive_mutex m_mutex;
    std::map<HMODULE, ResourceImage> m_dataModules;
    std::map<HMODULE, std::unique_ptr<CodeModule>> m_codeModules;
};

ModuleTable& TheModuleTable() {
    // Never destroyed, so that libraries freed while the process exits still find it.
    static ModuleTable* const table = new ModuleTable();
    return *table;
}

HMODULE ModuleTable::AddData(ResourceImage image) {
    const HMODULE handle = DataModuleHandle(image);
    m_dataModules.emplace(handle, std::move(image));
    return handle;
}

HMODULE ModuleTable::LoadCode(const std::string& path, LONG* error) {
    std::optional<FileBytes> file = FileBytes::Read(path, error);
    if (!file) {
        if (*error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND) {
            *error = ERROR_MOD_NOT_FOUND;
        }
        t_loadMessage = path + ": cannot be opened";
        return nullptr;
    }
    if (IsPeImage(ByteView(file->bytes()))) {
        *error = ERROR_BAD_EXE_FORMAT;
        t_loadMessage = path + ": a Windows image, whose code cannot run on this host";
        return nullptr;
    }
    LibraryReference library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (library.get() == nullptr) {
        *error = ERROR_BAD_EXE_FORMAT;
        const char* const message = dlerror();
        t_loadMessage = message != nullptr ? message : path + ": refused by the dynamic linker";
        return nullptr;
    }
    link_map* object = nullptr;
    const HMODULE base = dlinfo(library.get(), RTLD_DI_LINKMAP, &object) == 0 && object != nullptr
                             ? LoadedObjectAt(object->l_ld)
                             : nullptr;
    if (base == nullptr) {
        *error = ERROR_BAD_EXE_FORMAT;
        t_loadMessage = path + ": loaded without a dynamic section";
        return nullptr;
    }
    t_loadMessage.clear();
    if (CodeModule* const loaded = FindCode(base)) {
        // The dynamic linker gave its one reference again; the table keeps only the first.
        loaded->AddReference();
        return base;
    }
    CodeModule* const module =
        m_codeModules
            .emplace(base, std::make_unique<CodeModule>(std::move(library), base,
                                                        ResourceImage::FromFile(std::move(*file))))
            .first->second.get();
    if (!module->Notify(DLL_PROCESS_ATTACH)) {
        // As on Windows, a library that refuses the attach is detached and unloaded again.
        module->Notify(DLL_PROCESS_DETACH);
        m_codeModules.erase(base);
        *error = ERROR_DLL_INIT_FAILED;
        t_loadMessage = path + ": DllMain refused DLL_PROCESS_ATTACH";
        return nullptr;
    }
    return base;
}

LONG ModuleTable::Free(HMODULE module) {
    if (m_dataModules.erase(module) != 0) {
        return ERROR_SUCCESS;
    }
    CodeModule* const code = FindCode(module);
    if (code == nullptr || code->references() == 0) {
        return ERROR_INVALID_HANDLE;
    }
    code->DropReference();
    if (code->references() == 0) {
        code->Notify(DLL_PROCESS_DETACH);
        // Erasing drops the dynamic linker's reference, which runs the static destructors.
        m_codeModules.erase(module);
    }
    return ERROR_SUCCESS;
}

const ResourceIndex* ModuleTable::ResourcesOf(HMODULE module, LONG* error) const {
    if (module == nullptr) {
        // The program's own resources are not read.
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return nullptr;
    }
    if (const auto data = m_dataModules.find(module); data != m_dataModules.end()) {
        return &data->second.resources();
    }
    const CodeModule* const code = FindCode(module);
    if (code == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (code->resources() == nullptr) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return nullptr;
    }
    return &code->resources()->resources();
}

CodeModule* ModuleTable::FindCode(HMODULE module) const {
    const auto found = m_codeModules.find(module);
    return found != m_codeModules.end() ? found->second.get() : nullptr;
}

// The resource record that resource names in module, or null with the last error set.
const ResourceRecord* LoadedResource(HMODULE module, HRSRC resource) {
    ModuleTable& table = TheModuleTable();
    std::lock_guard lock(table.mutex());
    LONG error = ERROR_SUCCESS;
    const ResourceIndex* const resources = table.ResourcesOf(module, &error);
    if (resources == nullptr || !resources->Holds(resource)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return reinterpret_cast<const ResourceRecord*>(resource);
}

// Looks the resource up in module with find, a call on its index; null with the last error set.
template <typename Find>
HRSRC FindResourceIn(HMODULE module, Find find) {
    ModuleTable& table = TheModuleTable();
    std::lock_guard lock(table.mutex());
    LONG error = ERROR_SUCCESS;
    const ResourceIndex* const resources = table.ResourcesOf(module, &error);
    const ResourceRecord* const record = resources != nullptr ? find(*resources, &error) : nullptr;
    if (record == nullptr) {
        SetLastError(static_cast<DWORD>(error));
        return nullptr;
    }
    return reinterpret_cast<HRSRC>(const_cast<ResourceRecord*>(record));
}

}  // namespace

LONG FindLibraryExport(HMODULE module, LPCSTR procName, FARPROC* proc) {
    ModuleTable& table = TheModuleTable();
    std::lock_guard lock(table.mutex());
    const CodeModule* const code = table.FindCode(module);
    if (code == nullptr) {
        return ERROR_MOD_NOT_FOUND;
    }
    // Values below 0x10000 are ordinals, which host libraries do not have.
    void* const symbol =
        reinterpret_cast<ULONG_PTR>(procName) <= 0xFFFF ? nullptr : code->FindSymbol(procName);
    if (symbol == nullptr) {
        return ERROR_PROC_NOT_FOUND;
    }
    // void (*)() converts to and from every function pointer type without a warning.
    *proc = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(symbol));
    return ERROR_SUCCESS;
}

std::string LastLibraryLoadMessage() {
    return t_loadMessage;
}

}  // namespace host

extern "C" HMODULE WINAPI LoadLibraryExW(LPCWSTR file, HANDLE reserved, DWORD flags) {
    if (file == nullptr || reserved != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::optional<std::string> path = host::FileSystemPath(file);
    if (!path) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    host::ModuleTable& table = host::TheModuleTable();
    LONG error = ERROR_SUCCESS;
    if ((flags & host::kDataFileFlags) != 0) {
        std::optional<host::ResourceImage> image = host::ResourceImage::Open(*path, &error);
        if (!image) {
            SetLastError(static_cast<DWORD>(error));
            return nullptr;
        }
        std::lock_guard lock(table.mutex());
        return table.AddData(std::move(*image));
    }
    // The library is named by its full path, which GetModuleFileNameW gives back.
    std::error_code pathError;
    const std::filesystem::path full = std::filesystem::absolute(*path, pathError);
    if (pathError) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(table.mutex());
    const HMODULE module = table.LoadCode(full.lexically_normal().string(), &error);
    if (module == nullptr) {
        SetLastError(static_cast<DWORD>(error));
    }
    return module;
}

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR file) {
    return LoadLibraryExW(file, nullptr, 0);
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE module) {
    host::ModuleTable& table = host::TheModuleTable();
    std::lock_guard lock(table.mutex());
    const LONG error = table.Free(module);
    if (error != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    return TRUE;
}

extern "C" HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    const host::ResourceKey typeKey = host::ResourceKey::FromArgument(type);
    const host::ResourceKey nameKey = host::ResourceKey::FromArgument(name);
    return host::FindResourceIn(module, [&](const host::ResourceIndex& resources, LONG* error) {
        return resources.Find(typeKey, nameKey, error);
    });
}

extern "C" HRSRC WINAPI FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    const host::ResourceKey typeKey = host::ResourceKey::FromArgument(type);
    const host::ResourceKey nameKey = host::ResourceKey::FromArgument(name);
    return host::FindResourceIn(module, [&](const host::ResourceIndex& resources, LONG* error) {
        return resources.FindExact(typeKey, nameKey, language, error);
    });
}

extern "C" HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource) {
    const host::ResourceRecord* const record = host::LoadedResource(module, resource);
    return record != nullptr ? const_cast<std::byte*>(record->data.data()) : nullptr;
}

extern "C" LPVOID WINAPI LockResource(HGLOBAL resource) {
    return resource;
}

extern "C" DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource) {
    const host::ResourceRecord* const record = host::LoadedResource(module, resource);
    return record != nullptr ? static_cast<DWORD>(record->data.size()) : 0;
}

extern "C" BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module) {
    if (module == nullptr || (flags & ~host::kHandleFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
        *module = GetModuleHandleW(nameOrAddress);
        return *module != nullptr ? TRUE : FALSE;
    }
    *module = host::LoadedObjectAt(nameOrAddress);
    if (*module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
        host::ModuleTable& table = host::TheModuleTable();
        std::lock_guard lock(table.mutex());
        if (host::CodeModule* const code = table.FindCode(*module)) {
            code->AddReference();
        }
    }
    return TRUE;
}

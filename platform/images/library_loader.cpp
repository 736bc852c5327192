// The module table behind LoadLibraryExW and FreeLibrary, and the resource functions over it.
//
// Data modules are files mapped for their resources (ResourceImage). Code modules are host
// shared libraries opened with dlopen; the table keeps one reference of the dynamic linker to
// each and counts the loads itself, so that the entry point sees one attach and one detach.
// Modules of the same version of a file (FileIdentity) share one image, so a file loaded as code
// and then as data, or as data again, is mapped and indexed once.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/images/library_loader.h"
#include "platform/images/loaded_objects.h"
#include "platform/images/pe_resources.h"
#include "platform/images/resource_image.h"
#include "platform/runtime/file_path.h"
#include "platform/windows/last_error_api.h"
#include "platform/windows/library_api.h"

namespace host {

namespace {

constexpr DWORD kDataFileFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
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

// A module's view of a resource image, which it shares with the other modules of the same file:
// the image, held, and this module's own HRSRC values, one per record, so that a resource found
// in one module is no resource of another module of the same file.
class ModuleResources {
public:
    explicit ModuleResources(std::shared_ptr<const ResourceImage> image)
        : m_image(std::move(image)), m_records(m_image->resources().records()) {
        if (!m_records.empty()) {
            m_handles = std::make_unique<const ResourceRecord*[]>(m_records.size());
            for (std::size_t i = 0; i < m_records.size(); ++i) {
                m_handles[i] = &m_records[i];
            }
        }
    }

    const ResourceImage& image() const { return *m_image; }
    const ResourceIndex& index() const { return m_image->resources(); }

    HRSRC HandleOf(const ResourceRecord* record) const {
        const auto index = static_cast<std::size_t>(record - m_records.data());
        return reinterpret_cast<HRSRC>(&m_handles[index]);
    }

    // The record that resource names in this module, or null when it names none.
    const ResourceRecord* RecordOf(HRSRC resource) const {
        // Compared as integers: the address may belong to no array at all.
        constexpr std::size_t kSlot = sizeof(const ResourceRecord*);
        const auto address = reinterpret_cast<std::uintptr_t>(resource);
        const auto first = reinterpret_cast<std::uintptr_t>(m_handles.get());
        if (address < first || address - first >= m_records.size() * kSlot ||
            (address - first) % kSlot != 0) {
            return nullptr;
        }
        return m_handles[(address - first) / kSlot];
    }

private:
    std::shared_ptr<const ResourceImage> m_image;
    std::span<const ResourceRecord> m_records;
    // Element i points at record i; its address is the HRSRC of that record in this module.
    std::unique_ptr<const ResourceRecord*[]> m_handles;
};

// The data modules by handle.
using DataModules = std::map<HMODULE, ModuleResources>;

// path unit for unit when it is ASCII; empty otherwise.
std::u16string WideIfAscii(std::string_view path) {
    const bool ascii = std::all_of(path.begin(), path.end(), [](char unit) {
        return static_cast<unsigned char>(unit) < 0x80;
    });
    return ascii ? std::u16string(path.begin(), path.end()) : std::u16string();
}

// True when text, zero-terminated, holds exactly the units of units, which hold no NUL; reads
// text no further than its first unit that differs. Four units a step: each unit of text is read
// only once those before it have matched.
bool SameUnits(std::u16string_view units, LPCWSTR text) {
    constexpr std::size_t kStep = 4;
    std::size_t i = 0;
    for (; i + kStep <= units.size(); i += kStep) {
        if (text[i] != units[i] || text[i + 1] != units[i + 1] || text[i + 2] != units[i + 2] ||
            text[i + 3] != units[i + 3]) {
            return false;
        }
    }
    for (; i < units.size(); ++i) {
        if (text[i] != units[i]) {
            return false;
        }
    }
    return text[i] == 0;
}

// One library loaded as code: the dynamic linker's reference to it, the name GetModuleFileNameW
// gives for it, its full path, its load address (its handle), its entry point, the count of its
// loads not yet freed, the resources of its file, when the file has readable ones, and the symbols
// asked for and found so far.
class CodeModule {
public:
    CodeModule(LibraryReference library, std::string path, HMODULE base,
               std::shared_ptr<const ResourceImage> image)
        : m_library(std::move(library)),
          m_name(base),
          m_path(std::move(path)),
          m_widePath(WideIfAscii(m_path)),
          m_base(base),
          m_entryPoint(reinterpret_cast<EntryPoint>(OwnSymbol(m_library, base, kEntryPointName))) {
        if (image) {
            m_resources.emplace(std::move(image));
        }
    }

    // Calls the entry point for reason; TRUE for a library without one.
    BOOL Notify(DWORD reason) const {
        return m_entryPoint != nullptr ? m_entryPoint(m_base, reason, nullptr) : TRUE;
    }

    // The library's own symbol name; found ones are kept, so that asking again costs a look-up in
    // this table instead of the dynamic linker's search.
    void* FindSymbol(const char* name) const {
        if (const auto kept = m_symbols.find(std::string_view(name)); kept != m_symbols.end()) {
            return kept->second;
        }
        void* const address = OwnSymbol(m_library, m_base, name);
        if (address != nullptr) {
            m_symbols.emplace(name, address);
        }
        return address;
    }
    const ModuleResources* resources() const { return m_resources ? &*m_resources : nullptr; }
    const std::string& path() const { return m_path; }
    // The path in UTF-16 when it is ASCII, for a comparison with a path argument as given;
    // empty otherwise.
    const std::u16string& widePath() const { return m_widePath; }
    // A freed data module over this library's resources, kept with its handle, so that the next
    // data load of the library can take it again without a heap block; empty when there is none.
    DataModules::node_type& spareDataModule() { return m_spareDataModule; }

    // Loads not yet freed; 0 while the library is being unloaded.
    unsigned references() const { return m_references; }
    void AddReference() { ++m_references; }
    void DropReference() { --m_references; }

private:
    LibraryReference m_library;
    // Declared after m_library, so that the name is dropped before the library is closed.
    KeptModuleName m_name;
    std::string m_path;
    std::u16string m_widePath;
    HMODULE m_base;
    EntryPoint m_entryPoint;
    unsigned m_references = 1;
    std::optional<ModuleResources> m_resources;
    DataModules::node_type m_spareDataModule;
    // The symbols found so far; a library's symbols do not change while it is loaded.
    mutable std::map<std::string, void*, std::less<>> m_symbols;
};

// The modules that LoadLibraryExW loaded and FreeLibrary has not released, by handle. Every
// member is used under mutex(), which is recursive because an entry point, called under it, may
// load, free and look up modules itself.
class ModuleTable {
public:
    std::recursive_mutex& mutex() { return m_mutex; }

    // Loads file as a data module, sharing the image of a module of the same file.
    HMODULE LoadData(const OpenedFile& file, LONG* error);
    // Loads a data module of the file version identity when a module holds its image already
    // and a handle for it is free; null otherwise.
    HMODULE ShareData(const FileIdentity& identity);
    // Loads a data module over the resources of the code module whose full path is path, as that
    // library was loaded, without looking at the file; null when no code module with resources
    // has that path or no handle is free.
    HMODULE ShareCodeResources(std::string_view path);
    // As ShareCodeResources, for a code module whose ASCII path is widePath unit for unit.
    HMODULE ShareCodeResources(LPCWSTR widePath);
    // Loads the library at path (absolute) as code, or counts one more load of it.
    HMODULE LoadCode(const std::string& path, LONG* error);
    LONG Free(HMODULE module);
    // The resources of module; null with *error set when it has none or is unknown.
    const ModuleResources* ResourcesOf(HMODULE module, LONG* error) const;
    CodeModule* FindCode(HMODULE module) const;

private:
    // The image of the file whose identity is identity while a module holds it, else null.
    std::shared_ptr<const ResourceImage> LoadedImage(const FileIdentity& identity) const;
    // Maps file, indexes its resources and lists the image as that file's; null with *error set
    // when it cannot be mapped (as FileBytes::Map) or is malformed (ERROR_BAD_EXE_FORMAT).
    std::shared_ptr<const ResourceImage> MapImage(const OpenedFile& file, LONG* error);
    // Forgets the image of identity once no module holds it.
    void ForgetImage(const FileIdentity& identity);
    // Loads a data module over the resources of code, which has some: its spare data module when
    // that has the first free handle, else a new one; null when no handle is free.
    HMODULE ShareResourcesOf(CodeModule& code);
    // The code module whose resources are image, or null.
    CodeModule* CodeModuleOver(const ResourceImage& image) const;
    // A data module handle for image that no module has: an address inside its bytes with the
    // low bit set, the first of them that is free; nothing when every one is taken.
    std::optional<HMODULE> FreeDataHandle(const ResourceImage& image) const;

    std::recursive_mutex m_mutex;
    DataModules m_dataModules;
    std::map<HMODULE, std::unique_ptr<CodeModule>> m_codeModules;
    // The images that modules hold, by the identity of their files.
    std::map<FileIdentity, std::weak_ptr<const ResourceImage>> m_images;
};

ModuleTable& TheModuleTable() {
    // Never destroyed, so that libraries freed while the process exits still find it.
    static ModuleTable* const table = new ModuleTable();
    return *table;
}

std::shared_ptr<const ResourceImage> ModuleTable::LoadedImage(const FileIdentity& identity) const {
    const auto found = m_images.find(identity);
    return found != m_images.end() ? found->second.lock() : nullptr;
}

std::shared_ptr<const ResourceImage> ModuleTable::MapImage(const OpenedFile& file, LONG* error) {
    std::optional<FileBytes> bytes = FileBytes::Map(file, error);
    if (!bytes) {
        return nullptr;
    }
    std::optional<ResourceImage> image = ResourceImage::FromFile(std::move(*bytes), file.identity);
    if (!image) {
        *error = ERROR_BAD_EXE_FORMAT;
        return nullptr;
    }
    auto shared = std::make_shared<const ResourceImage>(std::move(*image));
    m_images.insert_or_assign(file.identity, shared);
    return shared;
}

void ModuleTable::ForgetImage(const FileIdentity& identity) {
    const auto found = m_images.find(identity);
    if (found != m_images.end() && found->second.expired()) {
        m_images.erase(found);
    }
}

std::optional<HMODULE> ModuleTable::FreeDataHandle(const ResourceImage& image) const {
    const auto base = reinterpret_cast<ULONG_PTR>(image.bytes().data());
    // An odd offset inside the bytes: never a load address, which is page-aligned, and never the
    // handle of another image, whose bytes lie elsewhere.
    for (ULONG_PTR offset = 1; offset < image.bytes().size(); offset += 2) {
        const auto handle = reinterpret_cast<HMODULE>(base + offset);
        if (!m_dataModules.contains(handle)) {
            return handle;
        }
    }
    return std::nullopt;
}

HMODULE ModuleTable::ShareData(const FileIdentity& identity) {
    std::shared_ptr<const ResourceImage> image = LoadedImage(identity);
    const std::optional<HMODULE> handle = image ? FreeDataHandle(*image) : std::nullopt;
    if (!handle) {
        return nullptr;
    }
    m_dataModules.emplace(*handle, ModuleResources(std::move(image)));
    return *handle;
}

HMODULE ModuleTable::ShareResourcesOf(CodeModule& code) {
    DataModules::node_type& spare = code.spareDataModule();
    const std::optional<HMODULE> handle = FreeDataHandle(code.resources()->image());
    if (handle && !spare.empty() && spare.key() == *handle) {
        m_dataModules.insert(std::move(spare));
        return *handle;
    }
    return ShareData(code.resources()->image().identity());
}

CodeModule* ModuleTable::CodeModuleOver(const ResourceImage& image) const {
    for (const auto& [base, code] : m_codeModules) {
        if (code->resources() != nullptr && &code->resources()->image() == &image) {
            return code.get();
        }
    }
    return nullptr;
}

HMODULE ModuleTable::ShareCodeResources(std::string_view path) {
    for (const auto& [base, code] : m_codeModules) {
        if (code->path() == path && code->resources() != nullptr) {
            return ShareResourcesOf(*code);
        }
    }
    return nullptr;
}

HMODULE ModuleTable::ShareCodeResources(LPCWSTR widePath) {
    for (const auto& [base, code] : m_codeModules) {
        if (!code->widePath().empty() && SameUnits(code->widePath(), widePath) &&
            code->resources() != nullptr) {
            return ShareResourcesOf(*code);
        }
    }
    return nullptr;
}

HMODULE ModuleTable::LoadData(const OpenedFile& file, LONG* error) {
    if (const HMODULE shared = ShareData(file.identity)) {
        return shared;
    }
    // Not loaded yet, or loaded under every handle its bytes give: mapped anew.
    std::shared_ptr<const ResourceImage> image = MapImage(file, error);
    if (!image) {
        return nullptr;
    }
    const std::optional<HMODULE> handle = FreeDataHandle(*image);
    if (!handle) {
        // A file of one byte, which is of no accepted kind anyway.
        *error = ERROR_BAD_EXE_FORMAT;
        return nullptr;
    }
    m_dataModules.emplace(*handle, ModuleResources(std::move(image)));
    return *handle;
}

HMODULE ModuleTable::LoadCode(const std::string& path, LONG* error) {
    const std::optional<OpenedFile> file = OpenedFile::Open(path, error);
    std::shared_ptr<const ResourceImage> image = file ? LoadedImage(file->identity) : nullptr;
    std::optional<FileBytes> bytes =
        file && !image ? FileBytes::Map(*file, error) : std::optional<FileBytes>();
    if (!file || (!image && !bytes)) {
        if (*error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND) {
            *error = ERROR_MOD_NOT_FOUND;
        }
        t_loadMessage = path + ": cannot be opened";
        return nullptr;
    }
    if (IsPeImage(ByteView(image ? image->bytes() : bytes->bytes()))) {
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
    if (!image) {
        // A file whose resources cannot be read loads as code without resources.
        std::optional<ResourceImage> read =
            ResourceImage::FromFile(std::move(*bytes), file->identity);
        if (read) {
            image = std::make_shared<const ResourceImage>(std::move(*read));
            m_images.insert_or_assign(file->identity, image);
        }
    }
    const std::optional<FileIdentity> identity =
        image ? std::optional(image->identity()) : std::nullopt;
    CodeModule* const module =
        m_codeModules
            .emplace(base,
                     std::make_unique<CodeModule>(std::move(library), path, base, std::move(image)))
            .first->second.get();
    if (!module->Notify(DLL_PROCESS_ATTACH)) {
        // As on Windows, a library that refuses the attach is detached and unloaded again.
        module->Notify(DLL_PROCESS_DETACH);
        m_codeModules.erase(base);
        if (identity) {
            ForgetImage(*identity);
        }
        *error = ERROR_DLL_INIT_FAILED;
        t_loadMessage = path + ": DllMain refused DLL_PROCESS_ATTACH";
        return nullptr;
    }
    return base;
}

LONG ModuleTable::Free(HMODULE module) {
    if (const auto data = m_dataModules.find(module); data != m_dataModules.end()) {
        // Over a loaded library's resources, which stay held anyway, the module is kept aside
        // for the library's next data load.
        if (CodeModule* const owner = CodeModuleOver(data->second.image());
            owner != nullptr && owner->spareDataModule().empty()) {
            owner->spareDataModule() = m_dataModules.extract(data);
            return ERROR_SUCCESS;
        }
        const FileIdentity identity = data->second.image().identity();
        m_dataModules.erase(data);
        ForgetImage(identity);
        return ERROR_SUCCESS;
    }
    CodeModule* const code = FindCode(module);
    if (code == nullptr || code->references() == 0) {
        return ERROR_INVALID_HANDLE;
    }
    code->DropReference();
    if (code->references() == 0) {
        code->Notify(DLL_PROCESS_DETACH);
        const std::optional<FileIdentity> identity =
            code->resources() != nullptr ? std::optional(code->resources()->image().identity())
                                         : std::nullopt;
        // Erasing drops the dynamic linker's reference, which runs the static destructors.
        m_codeModules.erase(module);
        if (identity) {
            ForgetImage(*identity);
        }
    }
    return ERROR_SUCCESS;
}

const ModuleResources* ModuleTable::ResourcesOf(HMODULE module, LONG* error) const {
    if (module == nullptr) {
        // The program's own resources are not read.
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return nullptr;
    }
    if (const auto data = m_dataModules.find(module); data != m_dataModules.end()) {
        return &data->second;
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
    return code->resources();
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
    const ModuleResources* const resources = table.ResourcesOf(module, &error);
    const ResourceRecord* const record =
        resources != nullptr ? resources->RecordOf(resource) : nullptr;
    if (record == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return record;
}

// Looks the resource up in module with find, a call on its index; null with the last error set.
template <typename Find>
HRSRC FindResourceIn(HMODULE module, Find find) {
    ModuleTable& table = TheModuleTable();
    std::lock_guard lock(table.mutex());
    LONG error = ERROR_SUCCESS;
    const ModuleResources* const resources = table.ResourcesOf(module, &error);
    const ResourceRecord* const record =
        resources != nullptr ? find(resources->index(), &error) : nullptr;
    if (record == nullptr) {
        SetLastError(static_cast<DWORD>(error));
        return nullptr;
    }
    return resources->HandleOf(record);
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

void AddLibraryReference(HMODULE module) {
    ModuleTable& table = TheModuleTable();
    std::lock_guard lock(table.mutex());
    if (CodeModule* const code = table.FindCode(module)) {
        code->AddReference();
    }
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
    host::ModuleTable& table = host::TheModuleTable();
    if ((flags & host::kDataFileFlags) != 0) {
        // The common data load, of a library loaded as code by its ASCII path, matches the
        // argument as given, without converting it.
        std::lock_guard lock(table.mutex());
        if (const HMODULE shared = table.ShareCodeResources(file)) {
            return shared;
        }
    }
    const std::optional<std::string> path = host::FileSystemPath(file);
    if (!path) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    LONG error = ERROR_SUCCESS;
    if ((flags & host::kDataFileFlags) != 0) {
        // A data load of a library loaded as code, named by the full path it was loaded from,
        // reads that library's resources as loaded: the file is not looked at again.
        {
            std::lock_guard lock(table.mutex());
            if (const HMODULE shared = table.ShareCodeResources(*path)) {
                return shared;
            }
        }
        // A file whose version a module holds mapped already is shared without being opened:
        // stat tells its version as well as fstat after opening it would.
        if (const std::optional<host::FileIdentity> identity = host::IdentityAt(*path)) {
            std::lock_guard lock(table.mutex());
            if (const HMODULE shared = table.ShareData(*identity)) {
                return shared;
            }
        }
        const std::optional<host::OpenedFile> opened = host::OpenedFile::Open(*path, &error);
        HMODULE module = nullptr;
        if (opened) {
            std::lock_guard lock(table.mutex());
            module = table.LoadData(*opened, &error);
        }
        if (module == nullptr) {
            SetLastError(static_cast<DWORD>(error));
        }
        return module;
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
    const host::ArgumentKey typeKey(type);
    const host::ArgumentKey nameKey(name);
    return host::FindResourceIn(module, [&](const host::ResourceIndex& resources, LONG* error) {
        return resources.Find(typeKey.view(), nameKey.view(), error);
    });
}

extern "C" HRSRC WINAPI FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    const host::ArgumentKey typeKey(type);
    const host::ArgumentKey nameKey(name);
    return host::FindResourceIn(module, [&](const host::ResourceIndex& resources, LONG* error) {
        return resources.FindExact(typeKey.view(), nameKey.view(), language, error);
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

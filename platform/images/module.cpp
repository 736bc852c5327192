// The module functions: look-up over the modules built into the platform, each found by its file
// name and handing out its exports through a look-up function of its own, and over the modules
// that LoadLibraryExW loaded. They sit above the library loader, which never calls them.
#include <algorithm>
#include <iterator>
#include <string_view>

#include "platform/images/library_loader.h"
#include "platform/images/loaded_objects.h"
#include "platform/registry/registry_module.h"
#include "platform/windows/last_error_api.h"
#include "platform/windows/module_api.h"

namespace {

constexpr DWORD kHandleFlags =
    GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;

// A module that the platform provides: its file name without ".dll", in lower case, and the
// function that finds its exports by name.
struct BuiltInModule {
    std::u16string_view baseName;
    FARPROC (*findExport)(LPCSTR procName);
};

constexpr BuiltInModule kBuiltInModules[] = {
    {u"advapi32", &host::FindRegistryExport},
};

// True when the two names are equal with ASCII letters compared without regard to case.
bool EqualsIgnoringAsciiCase(std::u16string_view first, std::u16string_view second) {
    const auto lower = [](char16_t unit) {
        return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
    };
    return std::equal(first.begin(), first.end(), second.begin(), second.end(),
                      [&lower](char16_t a, char16_t b) { return lower(a) == lower(b); });
}

// True when name is the file name of module, with or without ".dll", in any letter case.
bool NamesModule(std::u16string_view name, const BuiltInModule& module) {
    constexpr std::u16string_view kExtension = u".dll";
    if (name.size() == module.baseName.size() + kExtension.size() &&
        EqualsIgnoringAsciiCase(name.substr(module.baseName.size()), kExtension)) {
        name.remove_suffix(kExtension.size());
    }
    return EqualsIgnoringAsciiCase(name, module.baseName);
}

// A module's handle is the address of its table entry: unique, never null, and checkable.
HMODULE HandleOf(const BuiltInModule& module) {
    return reinterpret_cast<HMODULE>(reinterpret_cast<ULONG_PTR>(&module));
}

}  // namespace

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName != nullptr) {
        for (const BuiltInModule& module : kBuiltInModules) {
            if (NamesModule(moduleName, module)) {
                return HandleOf(module);
            }
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
    const auto found =
        std::find_if(std::begin(kBuiltInModules), std::end(kBuiltInModules),
                     [module](const BuiltInModule& entry) { return HandleOf(entry) == module; });
    if (found == std::end(kBuiltInModules)) {
        FARPROC proc = nullptr;
        const LONG error = host::FindLibraryExport(module, procName, &proc);
        if (error != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(error));
        }
        return proc;
    }
    // Values below 0x10000 are ordinals; the built-in modules export by name only.
    FARPROC proc =
        reinterpret_cast<ULONG_PTR>(procName) <= 0xFFFF ? nullptr : found->findExport(procName);
    if (proc == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
    }
    return proc;
}

extern "C" BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module) {
    if (module == nullptr || (flags & ~kHandleFlags) != 0) {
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
        host::AddLibraryReference(*module);
    }
    return TRUE;
}

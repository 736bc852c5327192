// Loaded ELF objects through dladdr, and GetModuleFileNameW over them.
#include "platform/images/loaded_objects.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/runtime/file_path.h"
#include "platform/windows/last_error_api.h"
#include "platform/windows/library_api.h"

namespace host {

namespace {

// The file of the running program.
std::optional<std::string> ProgramPath() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return path.string();
}

// True when path is absolute and already as lexically_normal gives it: no empty, "." or ".."
// component and no slash at the end.
bool IsNormalAbsolute(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

HMODULE LoadedObjectAt(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) {
        return nullptr;
    }
    return static_cast<HMODULE>(info.dli_fbase);
}

std::optional<std::string> LoadedObjectPath(HMODULE base) {
    if (base == nullptr) {
        return ProgramPath();
    }
    Dl_info info{};
    link_map* object = nullptr;
    if (dladdr1(base, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
        info.dli_fbase != base || object == nullptr) {
        return std::nullopt;
    }
    std::string name = object->l_name != nullptr ? object->l_name : "";
    if (name.empty()) {
        // The program itself is listed without a name.
        return ProgramPath();
    }
    // The dynamic linker names every file it loaded by a path; an object without one (the
    // kernel's virtual object) has no file.
    if (name.find('/') == std::string::npos) {
        return std::nullopt;
    }
    // The loader opens libraries by their normal full path, which needs no more work.
    if (IsNormalAbsolute(name)) {
        return name;
    }
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(name, error);
    if (error) {
        return std::nullopt;
    }
    return full.lexically_normal().string();
}

}  // namespace host

extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    const std::optional<std::string> path = host::LoadedObjectPath(module);
    if (!path) {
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
    const std::u16string wide = host::WidePath(*path);
    if (wide.size() < size) {
        std::copy(wide.begin(), wide.end(), buffer);
        buffer[wide.size()] = u'\0';
        return static_cast<DWORD>(wide.size());
    }
    std::copy_n(wide.begin(), size - 1, buffer);
    buffer[size - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

// Loaded ELF objects through dladdr, and GetModuleFileNameW over them.
#include "platform/images/loaded_objects.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// The name under which the dynamic linker lists the object whose load address is base: empty
// for the program, which it lists without one; null when base is no object's load address.
const char* ListedName(HMODULE base) {
    Dl_info info{};
    link_map* object = nullptr;
    if (dladdr1(base, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
        info.dli_fbase != base || object == nullptr) {
        return nullptr;
    }
    return object->l_name != nullptr ? object->l_name : "";
}

// GetModuleFileNameW's result for name, in one pass over it, when name is an ASCII path that
// IsNormalAbsolute accepts; nothing (the buffer's contents undefined) otherwise. size is at
// least 1.
std::optional<DWORD> CopyNormalAsciiPath(const char* name, LPWSTR buffer, DWORD size) {
    if (name[0] != '/') {
        return std::nullopt;
    }
    const std::size_t room = size - 1;
    std::size_t component = 1;  // where the current component starts
    std::size_t at = 1;
    for (;; ++at) {
        const auto unit = static_cast<unsigned char>(name[at - 1]);
        if (at - 1 < room) {
            buffer[at - 1] = unit;
        }
        const auto next = static_cast<unsigned char>(name[at]);
        if (next == '/' || next == 0) {
            const std::string_view last(name + component, at - component);
            if (last.empty() || last == "." || last == "..") {
                return std::nullopt;
            }
            if (next == 0) {
                break;
            }
            component = at + 1;
        } else if (next >= 0x80) {
            return std::nullopt;
        }
    }
    // at is the length; its last unit has been written when it fits.
    if (at > room) {
        buffer[room] = u'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    buffer[at] = u'\0';
    return static_cast<DWORD>(at);
}

// Copies path, cut to size - 1 units when longer, and a NUL into buffer of size units:
// GetModuleFileNameW's result; 0 with the last error set for no buffer or a size of 0.
DWORD CopyModuleFileName(std::u16string_view path, LPWSTR buffer, DWORD size) {
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < size) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = u'\0';
        return static_cast<DWORD>(path.size());
    }
    std::copy_n(path.begin(), size - 1, buffer);
    buffer[size - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

// The names that KeptModuleName keeps, by load address. The lock is held only while the list is
// read or changed, never across a call of the dynamic linker.
class KeptNames {
public:
    void Keep(HMODULE base, std::u16string name) {
        std::lock_guard lock(m_lock);
        m_names.emplace_back(base, std::move(name));
    }

    void Drop(HMODULE base) {
        std::lock_guard lock(m_lock);
        if (const auto found = Find(base); found != m_names.end()) {
            m_names.erase(found);
        }
    }

    // GetModuleFileNameW's result for base from its kept name; nothing when none is kept.
    std::optional<DWORD> Copy(HMODULE base, LPWSTR buffer, DWORD size) {
        std::lock_guard lock(m_lock);
        const auto found = Find(base);
        if (found == m_names.end()) {
            return std::nullopt;
        }
        return CopyModuleFileName(found->second, buffer, size);
    }

private:
    using Names = std::vector<std::pair<HMODULE, std::u16string>>;

    Names::iterator Find(HMODULE base) {
        return std::find_if(m_names.begin(), m_names.end(),
                            [base](const auto& entry) { return entry.first == base; });
    }

    std::mutex m_lock;
    Names m_names;
};

KeptNames& TheKeptNames() {
    // Never destroyed, so that libraries freed while the process exits still find it.
    static KeptNames* const names = new KeptNames();
    return *names;
}

}  // namespace

KeptModuleName::KeptModuleName(HMODULE base) : m_base(base), m_kept(false) {
    // A normal absolute path is the name as it is; any other depends on the working folder.
    const char* const listed = ListedName(base);
    if (listed != nullptr && IsNormalAbsolute(listed)) {
        TheKeptNames().Keep(base, WidePath(listed));
        m_kept = true;
    }
}

KeptModuleName::~KeptModuleName() {
    if (m_kept) {
        TheKeptNames().Drop(m_base);
    }
}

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
    const char* const listed = ListedName(base);
    if (listed == nullptr) {
        return std::nullopt;
    }
    std::string name = listed;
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
    if (module != nullptr) {
        if (const std::optional<DWORD> kept = host::TheKeptNames().Copy(module, buffer, size)) {
            return *kept;
        }
    }
    // Any other library that the dynamic linker lists by a normal ASCII path is named by that
    // path unit for unit, without building it.
    if (module != nullptr && buffer != nullptr && size != 0) {
        if (const char* const listed = host::ListedName(module)) {
            if (const std::optional<DWORD> copied =
                    host::CopyNormalAsciiPath(listed, buffer, size)) {
                return *copied;
            }
        }
    }
    const std::optional<std::string> path = host::LoadedObjectPath(module);
    if (!path) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return host::CopyModuleFileName(std::u16string_view(host::WidePath(*path)), buffer, size);
}

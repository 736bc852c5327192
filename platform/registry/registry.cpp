// The registry functions and the registry module's exports over the one process-wide
// RegistryStore, the test controls of platform/testing/registry_control.h, and the batches of
// registry_batch.h.
//
// Every registry function counts its call and records its access mask (0 for those without one)
// first. A call planned to fail (FailRegistryCall) then returns its code and does nothing else:
// a RegCloseKey planned to fail leaves its handle open, and ResetRegistry frees it. Otherwise the
// function checks its pointer arguments (ERROR_INVALID_PARAMETER for a missing one, and for a
// reserved argument that is set where the query, enumeration and RegDeleteKeyExW functions want
// none), and RegistryStore does the rest.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/registry/registry_batch.h"
#include "platform/registry/registry_module.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/registry_control.h"
#include "platform/windows/registry_api.h"

namespace host {

namespace {

// The process-wide registry: its store and what the test controls keep beside it. Every member
// is used under mutex.
struct HostRegistry {
    std::mutex mutex;
    RegistryStore store;
    RegistryCallRecords calls;
    std::set<std::string, std::less<>> hiddenExports;

    RegistryCallRecord& Record(RegistryCall function) {
        return calls[static_cast<std::size_t>(function)];
    }
};

HostRegistry& TheRegistry() {
    // Never destroyed, so that calls made while the process exits still find it.
    static HostRegistry* const registry = new HostRegistry();
    return *registry;
}

// Runs one call of function under the registry's lock: counts it, records access, fails it when
// it is the call planned to fail, and reports exhausted memory as ERROR_OUTOFMEMORY.
template <typename Operation>
LONG RunCall(RegistryCall function, REGSAM access, Operation operation) noexcept {
    HostRegistry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (const LONG planned = registry.Record(function).Count(access); planned != ERROR_SUCCESS) {
        return planned;
    }
    try {
        return operation(registry.store);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

template <typename Function>
FARPROC AsFarProc(Function* function) {
    // void (*)() converts to and from every function pointer type without a warning.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

RegistryBatch::RegistryBatch()
    : m_lock(TheRegistry().mutex), m_store(&TheRegistry().store), m_calls(&TheRegistry().calls) {}

FARPROC FindRegistryExport(LPCSTR procName) {
    static const std::pair<std::string_view, FARPROC> kExports[] = {
        {"RegCloseKey", AsFarProc(&RegCloseKey)},
        {"RegCreateKeyExW", AsFarProc(&RegCreateKeyExW)},
        {"RegDeleteKeyExW", AsFarProc(&RegDeleteKeyExW)},
        {"RegDeleteKeyW", AsFarProc(&RegDeleteKeyW)},
        {"RegDeleteValueW", AsFarProc(&RegDeleteValueW)},
        {"RegEnumKeyExW", AsFarProc(&RegEnumKeyExW)},
        {"RegEnumValueW", AsFarProc(&RegEnumValueW)},
        {"RegOpenKeyExW", AsFarProc(&RegOpenKeyExW)},
        {"RegQueryInfoKeyW", AsFarProc(&RegQueryInfoKeyW)},
        {"RegQueryValueExW", AsFarProc(&RegQueryValueExW)},
        {"RegSetValueExW", AsFarProc(&RegSetValueExW)},
    };
    const auto found =
        std::find_if(std::begin(kExports), std::end(kExports),
                     [procName](const auto& entry) { return entry.first == procName; });
    if (found == std::end(kExports)) {
        return nullptr;
    }
    HostRegistry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.hiddenExports.find(procName) != registry.hiddenExports.end() ? nullptr
                                                                                 : found->second;
}

void ResetRegistry() {
    HostRegistry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.store.Reset();
    registry.calls = {};
    registry.hiddenExports.clear();
}

bool RefuseKeyAccess(HKEY root, LPCWSTR path, REGSAM refused) {
    HostRegistry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.store.Refuse(root, path, refused);
}

void FailRegistryCall(RegistryCall function, unsigned nth, LONG code) {
    HostRegistry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    RegistryCallRecord& record = registry.Record(function);
    record.failCountdown = nth;
    record.failCode = code;
}

unsigned RegistryCallCount(RegistryCall function) {
    HostRegistry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.Record(function).count;
}

unsigned OpenKeyHandleCount() {
    HostRegistry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return static_cast<unsigned>(registry.store.OpenHandleCount());
}

REGSAM LastRegistryAccess(RegistryCall function) {
    HostRegistry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.Record(function).lastAccess;
}

void HideRegistryExport(const char* procName, bool hidden) {
    HostRegistry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (procName == nullptr) {
        return;
    }
    if (hidden) {
        registry.hiddenExports.insert(procName);
    } else {
        registry.hiddenExports.erase(procName);
    }
}

}  // namespace host

using host::RegistryCall;
using host::RunCall;

extern "C" LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM desired,
                                     PHKEY result) {
    return RunCall(RegistryCall::OpenKeyEx, desired, [&](host::RegistryStore& store) {
        if (result == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        return store.OpenKey(key, subKey, desired, result);
    });
}

// The class, options and security attributes are accepted and not kept.
extern "C" LONG WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/,
                                       LPWSTR /*keyClass*/, DWORD /*options*/, REGSAM desired,
                                       LPSECURITY_ATTRIBUTES /*security*/, PHKEY result,
                                       LPDWORD disposition) {
    return RunCall(RegistryCall::CreateKeyEx, desired, [&](host::RegistryStore& store) {
        if (result == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        return store.CreateKey(key, subKey, desired, result, disposition);
    });
}

extern "C" LONG WINAPI RegCloseKey(HKEY key) {
    return RunCall(RegistryCall::CloseKey, 0,
                   [&](host::RegistryStore& store) { return store.CloseKey(key); });
}

extern "C" LONG WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type,
                                      const BYTE* data, DWORD dataBytes) {
    return RunCall(RegistryCall::SetValueEx, 0, [&](host::RegistryStore& store) {
        if (data == nullptr && dataBytes != 0) {
            return ERROR_INVALID_PARAMETER;
        }
        return store.SetValue(key, valueName, type, data, dataBytes);
    });
}

extern "C" LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                        LPBYTE data, LPDWORD dataBytes) {
    return RunCall(RegistryCall::QueryValueEx, 0, [&](host::RegistryStore& store) {
        if (reserved != nullptr || (data != nullptr && dataBytes == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        return store.QueryValue(key, valueName, type, data, dataBytes);
    });
}

extern "C" LONG WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    return RunCall(RegistryCall::DeleteValue, 0,
                   [&](host::RegistryStore& store) { return store.DeleteValue(key, valueName); });
}

extern "C" LONG WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    return RunCall(RegistryCall::DeleteKey, 0, [&](host::RegistryStore& store) {
        if (subKey == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        return store.DeleteKey(key, subKey);
    });
}

// There is one registry view, so view is recorded for the test controls and otherwise ignored.
extern "C" LONG WINAPI RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved) {
    return RunCall(RegistryCall::DeleteKeyEx, view, [&](host::RegistryStore& store) {
        if (subKey == nullptr || reserved != 0) {
            return ERROR_INVALID_PARAMETER;
        }
        return store.DeleteKey(key, subKey);
    });
}

extern "C" LONG WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameUnits,
                                     LPDWORD reserved, LPWSTR keyClass, LPDWORD classUnits,
                                     PFILETIME lastWriteTime) {
    return RunCall(RegistryCall::EnumKeyEx, 0, [&](host::RegistryStore& store) {
        if (name == nullptr || nameUnits == nullptr || reserved != nullptr ||
            (keyClass != nullptr && classUnits == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        return store.EnumKey(key, index, name, nameUnits, keyClass, classUnits, lastWriteTime);
    });
}

extern "C" LONG WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName,
                                     LPDWORD valueNameUnits, LPDWORD reserved, LPDWORD type,
                                     LPBYTE data, LPDWORD dataBytes) {
    return RunCall(RegistryCall::EnumValue, 0, [&](host::RegistryStore& store) {
        if (valueName == nullptr || valueNameUnits == nullptr || reserved != nullptr ||
            (data != nullptr && dataBytes == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        return store.EnumValue(key, index, valueName, valueNameUnits, type, data, dataBytes);
    });
}

extern "C" LONG WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classUnits,
                                        LPDWORD reserved, LPDWORD subKeys, LPDWORD maxSubKeyLength,
                                        LPDWORD maxClassLength, LPDWORD values,
                                        LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                        LPDWORD securityDescriptorBytes, PFILETIME lastWriteTime) {
    return RunCall(RegistryCall::QueryInfoKey, 0, [&](host::RegistryStore& store) {
        if (reserved != nullptr || (keyClass != nullptr && classUnits == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        return store.QueryInfo(key, keyClass, classUnits, subKeys, maxSubKeyLength, maxClassLength,
                               values, maxValueNameLength, maxValueLength, securityDescriptorBytes,
                               lastWriteTime);
    });
}

#include "module/event_log_messages_module.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "module/module_records.h"
#include "registrar/hresult.h"
#include "registrar/reg_object.h"

namespace {

constexpr std::size_t kPathUnits = MAX_PATH;
constexpr std::size_t kEscapedPathUnits = 2 * kPathUnits;

// Copies path, of length units (fewer than kPathUnits), into escaped with every single quote
// doubled, so that a quoted token in the script gives the path back unchanged; at most
// kEscapedPathUnits - 1 units and a NUL.
void DoubleQuotes(LPCWSTR path, std::size_t length, WCHAR (&escaped)[kEscapedPathUnits]) noexcept {
    // A path without a quote, the common case, is copied as it stands.
    if (std::find(path, path + length, WIDE('\'')) == path + length) {
        std::memcpy(escaped, path, length * sizeof(WCHAR));
        escaped[length] = 0;
        return;
    }
    constexpr std::size_t kLongest = kEscapedPathUnits - 1;
    std::size_t written = 0;
    for (LPCWSTR unit = path; *unit != 0 && written < kLongest; ++unit) {
        escaped[written++] = *unit;
        if (*unit == WIDE('\'') && written < kLongest) {
            escaped[written++] = WIDE('\'');
        }
    }
    escaped[written] = 0;
}

}  // namespace

HRESULT CPelmoEventLogMessagesModule::ApplyRegistryResource(UINT resourceId, BOOL registerMode,
                                                            const REPLACEMENT_ENTRY* entries) {
    Core::CRegObject registrar;
    if (entries != nullptr) {
        for (const REPLACEMENT_ENTRY* entry = entries; entry->name != nullptr; ++entry) {
            if (entry->value != nullptr) {
                registrar.Replacements().AddEntry(entry->name, entry->value);
            }
        }
    }
    if (const HRESULT added = AddStandardReplacements(&registrar); FAILED(added)) {
        return added;
    }

    WCHAR path[kPathUnits];
    const DWORD length = GetModuleFileNameW(Core::g_baseModule.moduleHandle, path, kPathUnits);
    if (length == 0) {
        return Core::FailureFromLastError();
    }
    if (length == kPathUnits) {
        return Core::HresultFromWin32(ERROR_INSUFFICIENT_BUFFER);
    }
    WCHAR escaped[kEscapedPathUnits];
    DoubleQuotes(path, length, escaped);
    if (!registrar.Replacements().AddEntry(WIDE("Module"), escaped) ||
        !registrar.Replacements().AddEntry(WIDE("Module_Raw"), escaped)) {
        return E_OUTOFMEMORY;
    }
    return registrar.RunResourceScript(path, MAKEINTRESOURCEW(resourceId & 0xFFFF),
                                       WIDE("REGISTRY"), registerMode ? TRUE : FALSE);
}

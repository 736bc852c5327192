// CReplacementMap: the named values that %NAME% references in a registry script stand for.
#pragma once

#include "platform/windows/windows_api.h"

namespace Core {

// Owns a list of (name, value) pairs in the order they were added; names may repeat, and a
// look-up finds the earliest. Both arrays are malloc blocks of exactly the needed length, grown
// one element at a time with _recalloc; every name and value is a copy from the non-throwing
// new[]. Belongs to one registrar and is used on one thread.
class CReplacementMap {
public:
    CReplacementMap() noexcept = default;
    ~CReplacementMap() { ClearEntries(); }
    CReplacementMap(const CReplacementMap&) = delete;
    CReplacementMap& operator=(const CReplacementMap&) = delete;

    // Appends copies of name and value; false (the map unchanged) for a null argument or when
    // memory is exhausted.
    bool AddEntry(LPCWSTR name, LPCWSTR value);

    // Releases every pair and both arrays.
    HRESULT ClearEntries() noexcept;

    int Count() const noexcept { return m_count; }
    LPCWSTR Name(int index) const noexcept { return m_names[index]; }
    LPCWSTR Value(int index) const noexcept { return m_values[index]; }

private:
    LPWSTR* m_names = nullptr;
    LPWSTR* m_values = nullptr;
    int m_count = 0;
};

// The value of the earliest pair whose name equals name regardless of case (lstrcmpiW); null
// when no pair has that name.
LPCWSTR LookupReplacement(const CReplacementMap& map, LPCWSTR name) noexcept;

}  // namespace Core

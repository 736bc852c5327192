#include "registrar/replacement_map.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "registrar/check_copy.h"
#include "registrar/unit_count.h"

namespace Core {

namespace {

using OwnedString = std::unique_ptr<WCHAR[]>;

// A copy of text with its NUL; null when memory is exhausted.
OwnedString CopyOf(LPCWSTR text) {
    const std::size_t units = UnitCount(text) + 1;
    OwnedString copy(new (std::nothrow) WCHAR[units]);
    if (copy) {
        CheckCopyResult(copy.get(), units * sizeof(WCHAR), text, units * sizeof(WCHAR));
    }
    return copy;
}

// The array grown to count elements, the new one zeroed; null (array untouched) on failure.
LPWSTR* Grow(LPWSTR* array, int count) noexcept {
    return static_cast<LPWSTR*>(_recalloc(array, static_cast<std::size_t>(count), sizeof(LPWSTR)));
}

}  // namespace

bool CReplacementMap::AddEntry(LPCWSTR name, LPCWSTR value) {
    if (name == nullptr || value == nullptr) {
        return false;
    }
    OwnedString nameCopy = CopyOf(name);
    if (!nameCopy) {
        return false;
    }
    OwnedString valueCopy = CopyOf(value);
    if (!valueCopy) {
        return false;
    }
    LPWSTR* names = Grow(m_names, m_count + 1);
    if (names == nullptr) {
        return false;
    }
    m_names = names;
    LPWSTR* values = Grow(m_values, m_count + 1);
    if (values == nullptr) {
        return false;  // The names array keeps its extra, empty element.
    }
    m_values = values;
    m_names[m_count] = nameCopy.release();
    m_values[m_count] = valueCopy.release();
    ++m_count;
    return true;
}

HRESULT CReplacementMap::ClearEntries() noexcept {
    for (int i = 0; i < m_count; ++i) {
        delete[] m_names[i];
        delete[] m_values[i];
    }
    std::free(m_names);
    m_names = nullptr;
    std::free(m_values);
    m_values = nullptr;
    m_count = 0;
    return S_OK;
}

LPCWSTR LookupReplacement(const CReplacementMap& map, LPCWSTR name) noexcept {
    for (int i = 0; i < map.Count(); ++i) {
        if (lstrcmpiW(map.Name(i), name) == 0) {
            return map.Value(i);
        }
    }
    return nullptr;
}

}  // namespace Core

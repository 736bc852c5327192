// Running a registry script stored as a resource of a module file.
#include <climits>

#include "registrar/hresult.h"
#include "registrar/inline_buffer.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "registrar/unit_count.h"

namespace Core {

namespace {

// Scripts of up to 511 bytes convert without a heap block.
constexpr std::size_t kScriptInlineBytes = 1024;
constexpr DWORD kInvalidResourceSize = 0xFFFFFFFF;

// Owns a module loaded as data and frees it on every way out.
class CDataModule {
public:
    explicit CDataModule(HMODULE module) noexcept : m_module(module) {}
    ~CDataModule() { FreeLibrary(m_module); }
    CDataModule(const CDataModule&) = delete;
    CDataModule& operator=(const CDataModule&) = delete;

    HMODULE Get() const noexcept { return m_module; }

private:
    HMODULE m_module;
};

// moduleFile loaded as a data file, none of its code run; null with the last error set.
HMODULE LoadAsData(LPCOLESTR moduleFile) noexcept {
    HMODULE module = LoadLibraryExW(
        moduleFile, nullptr, LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        module = LoadLibraryExW(moduleFile, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    return module;
}

}  // namespace

HRESULT CRegObject::RunResourceScript(LPCOLESTR moduleFile, LPCOLESTR resourceName,
                                      LPCOLESTR resourceType, BOOL registerMode) {
    CRegScriptParser parser(nullptr, this);
    const HMODULE loaded = LoadAsData(moduleFile);
    if (loaded == nullptr) {
        return FailureFromLastError();
    }
    const CDataModule module(loaded);

    const HRSRC resource = FindResourceW(module.Get(), resourceName, resourceType);
    if (resource == nullptr) {
        return FailureFromLastError();
    }
    const HGLOBAL data = LoadResource(module.Get(), resource);
    if (data == nullptr) {
        return FailureFromLastError();
    }
    const DWORD size = SizeofResource(module.Get(), resource);
    if (size == kInvalidResourceSize) {
        return E_OUTOFMEMORY;
    }

    CInlineBuffer<kScriptInlineBytes> buffer;
    WCHAR* text = TryAllocate<WCHAR>(buffer, static_cast<std::size_t>(size) + 1);
    if (text == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Exactly size bytes: the resource needs no terminator, and a NUL inside converts like any
    // other byte. A size beyond INT_MAX is refused by the conversion.
    const int bytes = size > INT_MAX ? -2 : static_cast<int>(size);
    const int units =
        MultiByteToWideChar(CP_THREAD_ACP, 0, static_cast<LPCSTR>(data), bytes, text, bytes);
    if (units == 0) {
        return FailureFromLastError();
    }
    text[units] = 0;
    // A NUL among the converted units ends the script there, as it ends any text.
    return parser.RunScript(text, UnitCountWithin(text, static_cast<std::size_t>(units)),
                            registerMode);
}

}  // namespace Core

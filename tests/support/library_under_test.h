// The library under test, of either build: the host twin, loaded as code by the platform's
// loader, or the Windows DLL, run by the Windows-image runner with its imports bound to the same
// host platform layer, so that one test drives both and the platform's test controls act on
// either.
//
// A LibraryUnderTest places copies of its library file where a test chooses (below a folder the
// caller owns) and loads them. The DLL may instead be presented under a Windows path, which is
// what GetModuleFileNameW then tells it. A LoadedLibrary owns one load: destroying it unloads the
// library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pe_runner/pe_library.h"
#include "platform/windows/windows_api.h"
#include "tests/support/required_build.h"
#include "tools/common/utf8.h"

namespace testing_support {

enum class LibraryKind {
    Twin,              // the host twin, at its host path
    Dll,               // the Windows DLL, shown its host path
    DllAtWindowsPath,  // the Windows DLL, shown a path below C:\Tarvon
    // The Windows DLL at its preferred base (the others are loaded away from it, as
    // address-space layout randomisation loads them), shown a path below C:\Tarvon.
    DllAtPreferredBase,
};

inline const char* KindName(LibraryKind kind) {
    switch (kind) {
        case LibraryKind::Twin:
            return "Twin";
        case LibraryKind::Dll:
            return "Dll";
        case LibraryKind::DllAtWindowsPath:
            return "DllAtWindowsPath";
        case LibraryKind::DllAtPreferredBase:
            return "DllAtPreferredBase";
    }
    return "?";
}

// Why the library of kind cannot be tested here, its build not made; nullopt when it can be.
inline std::optional<std::string> MissingBuild(LibraryKind kind) {
    if (kind == LibraryKind::Twin) {
        return std::nullopt;
    }
    return MissingWindowsBuild(WINDOWS_LIBRARY_PATH);
}

// A copy of the library file, and the path the library sees as its own.
struct Placement {
    std::filesystem::path file;
    std::basic_string<WCHAR> seenPath;
};

// One load of a library; destroying it unloads the library if Unload has not.
class LoadedLibrary {
public:
    virtual ~LoadedLibrary() = default;
    // Calls the export name (a function without arguments returning an HRESULT). False with
    // error set when it is missing or the call did not complete.
    virtual bool Call(const char* name, HRESULT& result, std::string& error) = 0;
    // Unloads the library; false with error set when that failed.
    virtual bool Unload(std::string& error) = 0;
    // The instructions the DLL executed in the latest call under the runner; the twin runs
    // natively and has no count.
    virtual std::optional<std::uint64_t> LastCallInstructions() const = 0;
};

namespace detail {

class LoadedTwin final : public LoadedLibrary {
public:
    explicit LoadedTwin(HMODULE module) : m_module(module) {}
    ~LoadedTwin() override {
        std::string ignored;
        Unload(ignored);
    }

    bool Call(const char* name, HRESULT& result, std::string& error) override {
        using Export = HRESULT(STDAPICALLTYPE*)();
        const auto function =
            reinterpret_cast<Export>(reinterpret_cast<void (*)()>(GetProcAddress(m_module, name)));
        if (m_module == nullptr || function == nullptr) {
            error = std::string("no export ") + name;
            return false;
        }
        result = function();
        return true;
    }

    bool Unload(std::string& error) override {
        if (m_module == nullptr) {
            return true;
        }
        const BOOL freed = FreeLibrary(m_module);
        m_module = nullptr;
        if (!freed) {
            error = "FreeLibrary failed";
        }
        return freed != FALSE;
    }

    std::optional<std::uint64_t> LastCallInstructions() const override { return std::nullopt; }

private:
    HMODULE m_module;
};

class LoadedDll final : public LoadedLibrary {
public:
    explicit LoadedDll(std::unique_ptr<pe_runner::PeLibrary> library)
        : m_library(std::move(library)) {}

    bool Call(const char* name, HRESULT& result, std::string& error) override {
        std::uint64_t rax = 0;
        if (!m_library->CallExport(name, rax, error)) {
            return false;
        }
        result = static_cast<HRESULT>(static_cast<std::uint32_t>(rax));
        return true;
    }

    bool Unload(std::string& error) override { return m_library->Unload(error); }

    std::optional<std::uint64_t> LastCallInstructions() const override {
        return m_library->LastCallInstructions();
    }

private:
    std::unique_ptr<pe_runner::PeLibrary> m_library;
};

}  // namespace detail

class LibraryUnderTest {
public:
    static constexpr const char* kTwinName = "TarvonEventLogMessages.so";
    static constexpr const char* kDllName = "TarvonEventLogMessages.dll";

    // Places copies of the library of kind below root, a folder the caller owns.
    LibraryUnderTest(LibraryKind kind, std::filesystem::path root)
        : m_kind(kind), m_root(std::move(root)) {}

    LibraryKind Kind() const { return m_kind; }
    bool IsDll() const { return m_kind != LibraryKind::Twin; }
    bool AtWindowsPath() const {
        return m_kind == LibraryKind::DllAtWindowsPath || m_kind == LibraryKind::DllAtPreferredBase;
    }

    // The path the library sees when placed in folder (with Place).
    std::basic_string<WCHAR> SeenPath(const std::basic_string<WCHAR>& folder) const {
        if (AtWindowsPath()) {
            return u"C:\\Tarvon\\" + folder + u"\\" + Wide(kDllName);
        }
        return tools::FromUtf8(HostFile(folder).string());
    }

    // Copies the library file into folder (one level below root, created when missing; for the
    // DLL shown a Windows path, a folder of its own) and says where the library sees itself.
    Placement Place(const std::basic_string<WCHAR>& folder) {
        std::filesystem::path file = HostFile(folder);
        if (AtWindowsPath()) {
            file = m_root / ("placed-" + std::to_string(++m_placed)) / kDllName;
        }
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::copy_file(Source(), file,
                                   std::filesystem::copy_options::overwrite_existing);
        return {file, SeenPath(folder)};
    }

    // Loads a placed library; script, when set, is served as the DLL's "REGISTRY" 101 (the twin
    // cannot take one). Null with error set when the load failed.
    std::unique_ptr<LoadedLibrary> Load(
        const Placement& placement, std::string& error,
        const std::optional<std::vector<std::uint8_t>>& script = std::nullopt) const {
        if (!IsDll()) {
            if (script) {
                error = "the twin serves only its own script";
                return nullptr;
            }
            const std::basic_string<WCHAR> path = tools::FromUtf8(placement.file.string());
            HMODULE module = LoadLibraryW(path.c_str());
            if (module == nullptr) {
                error = "LoadLibraryW failed with " + std::to_string(GetLastError());
                return nullptr;
            }
            return std::make_unique<detail::LoadedTwin>(module);
        }
        pe_runner::LoadOptions options;
        if (AtWindowsPath()) {
            options.presentedPath = placement.seenPath;
        }
        options.atPreferredBase = m_kind == LibraryKind::DllAtPreferredBase;
        options.registryScript = script;
        std::unique_ptr<pe_runner::PeLibrary> library =
            pe_runner::PeLibrary::Load(placement.file.string(), options, error);
        if (library == nullptr) {
            return nullptr;
        }
        return std::make_unique<detail::LoadedDll>(std::move(library));
    }

    // Loads the placed library, calls the export and unloads it: the export's result, or
    // nullopt with error set when any step failed.
    std::optional<HRESULT> LoadCallUnload(const Placement& placement, const char* name,
                                          std::string& error) const {
        std::unique_ptr<LoadedLibrary> library = Load(placement, error);
        HRESULT result = E_FAIL;
        if (library == nullptr || !library->Call(name, result, error) || !library->Unload(error)) {
            return std::nullopt;
        }
        return result;
    }

private:
    static std::basic_string<WCHAR> Wide(const char* text) {
        return std::basic_string<WCHAR>(text, text + std::char_traits<char>::length(text));
    }

    std::filesystem::path Source() const {
        return IsDll() ? std::filesystem::path(WINDOWS_LIBRARY_PATH)
                       : std::filesystem::path(TWIN_LIBRARY_PATH);
    }

    std::filesystem::path HostFile(const std::basic_string<WCHAR>& folder) const {
        return m_root / tools::ToUtf8(folder) / (IsDll() ? kDllName : kTwinName);
    }

    LibraryKind m_kind;
    std::filesystem::path m_root;
    unsigned m_placed = 0;
};

}  // namespace testing_support

#include "pe_runner/system/import_table.h"

#include <algorithm>

#include "pe_runner/system/imports.h"

namespace pe_runner {

namespace {

struct ImportLibrary {
    std::string_view dll;
    std::span<const ImportDefinition> (*functions)();
};

constexpr ImportLibrary kLibraries[] = {
    {"advapi32", &Advapi32Imports},
    {"kernel32", &Kernel32Imports},
    {"kernel32", &Kernel32ExceptionImports},
    {"kernel32", &Kernel32ModuleImports},
    {"msvcrt", &MsvcrtImports},
    {"ole32", &Ole32Imports},
    {"oleaut32", &OleAut32Imports},
    {"user32", &User32Imports},
};

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view WithoutDllSuffix(std::string_view name) {
    constexpr std::string_view kSuffix = ".dll";
    if (name.size() > kSuffix.size() &&
        std::equal(kSuffix.begin(), kSuffix.end(), name.end() - kSuffix.size(),
                   [](char a, char b) { return a == LowerAscii(b); })) {
        name.remove_suffix(kSuffix.size());
    }
    return name;
}

}  // namespace

bool SameDll(std::string_view first, std::string_view second) {
    first = WithoutDllSuffix(first);
    second = WithoutDllSuffix(second);
    return std::equal(first.begin(), first.end(), second.begin(), second.end(),
                      [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
}

const ImportDefinition* FindImport(std::string_view dll, std::string_view function) {
    for (const ImportLibrary& library : kLibraries) {
        if (!SameDll(library.dll, dll)) {
            continue;
        }
        for (const ImportDefinition& definition : library.functions()) {
            if (function == definition.function) {
                return &definition;
            }
        }
    }
    return nullptr;
}

std::vector<ServedImport> ServedImports() {
    std::vector<ServedImport> served;
    for (const ImportLibrary& library : kLibraries) {
        for (const ImportDefinition& definition : library.functions()) {
            served.push_back({library.dll, &definition});
        }
    }
    return served;
}

std::optional<ImportStubs> ImportStubs::Create() {
    std::optional<HostMapping> range = HostMapping::Create(kRangeBytes, 0, kGuestPageBytes,
                                                           /*reserveOnly=*/true, false);
    if (!range) {
        return std::nullopt;
    }
    return ImportStubs(std::move(*range));
}

std::optional<std::uint64_t> ImportStubs::StubFor(std::string_view dll, std::string_view function,
                                                  ImportHandler handler) {
    for (std::size_t i = 0; i < m_bindings.size(); ++i) {
        if (m_bindings[i].function == function && SameDll(m_bindings[i].dll, dll)) {
            return m_range.Address() + kStubsOffset + i * kStubBytes;
        }
    }
    if (m_bindings.size() == kMaxStubs) {
        return std::nullopt;
    }
    m_bindings.push_back({std::string(dll), std::string(function), handler});
    return m_range.Address() + kStubsOffset + (m_bindings.size() - 1) * kStubBytes;
}

const ImportBinding* ImportStubs::Find(std::uint64_t address) const {
    const std::uint64_t start = m_range.Address() + kStubsOffset;
    if (address < start || (address - start) % kStubBytes != 0) {
        return nullptr;
    }
    const std::uint64_t index = (address - start) / kStubBytes;
    return index < m_bindings.size() ? &m_bindings[index] : nullptr;
}

std::uint64_t ImportStubs::PseudoModule(std::size_t index) const {
    return m_range.Address() + kModulesOffset + index * kModuleBytes;
}

std::optional<std::size_t> ImportStubs::PseudoModuleIndex(std::uint64_t module) const {
    const std::uint64_t start = m_range.Address() + kModulesOffset;
    if (module < start || (module - start) % kModuleBytes != 0 ||
        (module - start) / kModuleBytes >= kMaxPseudoModules) {
        return std::nullopt;
    }
    return (module - start) / kModuleBytes;
}

}  // namespace pe_runner

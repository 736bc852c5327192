// Pieces of a fault sweep over the host registry: the registry functions that can be made to
// fail, a whole-registry snapshot that can be restored exactly, and the split of a snapshot into
// the lines inside and outside a set of keys.
//
// A snapshot holds HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE as one line per key and per value,
// in the form of DumpTree with the root's short name in front ("HKCU\A\B", "HKLM\A:v=sz:x"), so
// that Restore rebuilds the same registry: the same keys, values, value order and data.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/testing/registry_control.h"
#include "platform/windows/windows_api.h"
#include "tests/support/registry_dump.h"

namespace testing_support {

inline constexpr std::array<std::pair<host::RegistryCall, const char*>, 11> kRegistryCalls = {{
    {host::RegistryCall::OpenKeyEx, "RegOpenKeyExW"},
    {host::RegistryCall::CreateKeyEx, "RegCreateKeyExW"},
    {host::RegistryCall::CloseKey, "RegCloseKey"},
    {host::RegistryCall::SetValueEx, "RegSetValueExW"},
    {host::RegistryCall::QueryValueEx, "RegQueryValueExW"},
    {host::RegistryCall::DeleteValue, "RegDeleteValueW"},
    {host::RegistryCall::DeleteKey, "RegDeleteKeyW"},
    {host::RegistryCall::DeleteKeyEx, "RegDeleteKeyExW"},
    {host::RegistryCall::EnumKeyEx, "RegEnumKeyExW"},
    {host::RegistryCall::EnumValue, "RegEnumValueW"},
    {host::RegistryCall::QueryInfoKey, "RegQueryInfoKeyW"},
}};

// Calls of each function of kRegistryCalls, in its order.
using RegistryCallCounts = std::array<unsigned, kRegistryCalls.size()>;

inline RegistryCallCounts CurrentRegistryCallCounts() {
    RegistryCallCounts counts{};
    for (std::size_t f = 0; f < kRegistryCalls.size(); ++f) {
        counts[f] = host::RegistryCallCount(kRegistryCalls[f].first);
    }
    return counts;
}

// Cancels every planned registry failure.
inline void CancelRegistryFailures() {
    for (const auto& function : kRegistryCalls) {
        host::FailRegistryCall(function.first, 0, ERROR_SUCCESS);
    }
}

inline const std::pair<HKEY, const char*> kSnapshotRoots[] = {
    {HKEY_CURRENT_USER, "HKCU"},
    {HKEY_LOCAL_MACHINE, "HKLM"},
};

inline std::string Snapshot() {
    std::string out;
    for (const auto& [root, name] : kSnapshotRoots) {
        const std::string tree = DumpTree(root);
        std::size_t start = 0;
        while (start < tree.size()) {
            const std::size_t end = tree.find('\n', start);
            const std::string line = tree.substr(start, end - start);
            out += std::string(name) + (line[0] == ':' ? "" : "\\") + line + "\n";
            start = end + 1;
        }
    }
    return out;
}

// Empties the registry (and its test controls) and builds the snapshot's keys and values.
inline void Restore(const std::string& snapshot) {
    host::ResetRegistry();
    for (const auto& [root, name] : kSnapshotRoots) {
        const std::string prefix(name);
        std::string lines;
        std::size_t start = 0;
        while (start < snapshot.size()) {
            std::size_t end = snapshot.find('\n', start);
            if (end == std::string::npos) {
                end = snapshot.size();
            }
            const std::string_view line(snapshot.data() + start, end - start);
            start = end + 1;
            if (line.starts_with(prefix + "\\") || line.starts_with(prefix + ":")) {
                lines += std::string(line.substr(prefix.size() + (line[prefix.size()] == '\\')));
                lines += "\n";
            }
        }
        SeedTree(root, lines);
    }
}

inline std::set<std::string> Lines(const std::string& snapshot) {
    std::set<std::string> lines;
    std::size_t start = 0;
    while (start < snapshot.size()) {
        std::size_t end = snapshot.find('\n', start);
        if (end == std::string::npos) {
            end = snapshot.size();
        }
        if (end > start) {
            lines.insert(snapshot.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

// A set of keys and values of a snapshot: "HKLM\A" stands for the key A with everything below
// it, "HKLM\A:v" for the value v of A alone.
using Region = std::vector<std::string>;

inline bool InRegion(const std::string& line, const Region& region) {
    const std::size_t colon = line.find(':');
    const std::string_view key(line.data(), colon == std::string::npos ? line.size() : colon);
    for (const std::string& entry : region) {
        if (entry.find(':') != std::string::npos) {
            if (line.starts_with(entry + "=")) {
                return true;
            }
        } else if (key == entry || (key.starts_with(entry) && key[entry.size()] == '\\')) {
            return true;
        }
    }
    return false;
}

// The lines of snapshot inside region (inside true) or outside it, one per line.
inline std::string Part(const std::string& snapshot, const Region& region, bool inside) {
    std::string out;
    for (const std::string& line : Lines(snapshot)) {
        if (InRegion(line, region) == inside) {
            out += line + "\n";
        }
    }
    return out;
}

}  // namespace testing_support

// A compact, canonical text of a registry subtree, so that a test can compare a whole tree at
// once: one line per key ("A\B"), followed by one line per value ("A\B:name=sz:text",
// "A:@=dword:4", "A:x=binary:0aff", "A:m=multi:one|two|", "A:t=type9:00").
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/windows_api.h"

namespace testing_support {

inline std::string Narrow(const std::basic_string<WCHAR>& text) {
    std::string out;
    for (WCHAR unit : text) {
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

inline std::string HexBytes(const BYTE* data, DWORD bytes) {
    std::string out;
    char pair[3];
    for (DWORD i = 0; i < bytes; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", data[i]);
        out += pair;
    }
    return out;
}

inline std::string DescribeData(DWORD type, const std::vector<BYTE>& data) {
    const auto* units = reinterpret_cast<const WCHAR*>(data.data());
    const std::size_t unitCount = data.size() / sizeof(WCHAR);
    switch (type) {
        case REG_SZ:
            if (unitCount > 0 && units[unitCount - 1] == 0) {
                return "sz:" + Narrow(std::basic_string<WCHAR>(units, unitCount - 1));
            }
            break;
        case REG_DWORD:
            if (data.size() == 4) {
                const DWORD value = data[0] | (data[1] << 8) | (data[2] << 16) |
                                    (static_cast<DWORD>(data[3]) << 24);
                return "dword:" + std::to_string(value);
            }
            break;
        case REG_BINARY:
            return "binary:" + HexBytes(data.data(), static_cast<DWORD>(data.size()));
        case REG_MULTI_SZ: {
            std::string out = "multi:";
            for (std::size_t i = 0; i < unitCount; ++i) {
                out += units[i] == 0 ? std::string("|")
                                     : Narrow(std::basic_string<WCHAR>(1, units[i]));
            }
            return out;
        }
        default:
            break;
    }
    return "type" + std::to_string(type) + ":" +
           HexBytes(data.data(), static_cast<DWORD>(data.size()));
}

// Calls visit(name, nameUnits, type, data) for every value of key, in enumeration order.
template <typename Visit>
inline void ForEachValue(HKEY key, Visit&& visit) {
    for (DWORD index = 0;; ++index) {
        WCHAR name[16384];
        DWORD nameUnits = 16384;
        DWORD type = 0;
        DWORD bytes = 0;
        if (RegEnumValueW(key, index, name, &nameUnits, nullptr, &type, nullptr, &bytes) !=
            ERROR_SUCCESS) {
            break;
        }
        std::vector<BYTE> data(bytes);
        nameUnits = 16384;
        RegEnumValueW(key, index, name, &nameUnits, nullptr, &type, data.data(), &bytes);
        data.resize(bytes);
        visit(static_cast<const WCHAR*>(name), nameUnits, type, data);
    }
}

// Calls visit(name, nameUnits, child) for every sub-key of key, in enumeration order; child is
// the sub-key opened for reading (null when it does not open) and is closed after the call.
template <typename Visit>
inline void ForEachSubKey(HKEY key, Visit&& visit) {
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        DWORD nameUnits = 256;
        if (RegEnumKeyExW(key, index, name, &nameUnits, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) {
            child = nullptr;
        }
        visit(static_cast<const WCHAR*>(name), nameUnits, child);
        if (child != nullptr) {
            RegCloseKey(child);
        }
    }
}

inline void DumpKey(HKEY key, const std::string& path, std::string& out) {
    if (!path.empty()) {
        out += path + "\n";
    }
    ForEachValue(
        key, [&](const WCHAR* name, DWORD nameUnits, DWORD type, const std::vector<BYTE>& data) {
            const std::string valueName = nameUnits == 0 ? "@" : Narrow(name);
            out += path + ":" + valueName + "=" + DescribeData(type, data) + "\n";
        });
    ForEachSubKey(key, [&](const WCHAR* name, DWORD, HKEY child) {
        if (child != nullptr) {
            DumpKey(child, path.empty() ? Narrow(name) : path + "\\" + Narrow(name), out);
        }
    });
}

// The subtree below root\path (path may be empty), without the key itself; "" when it is missing
// or empty.
inline std::string DumpTree(HKEY root, const std::basic_string<WCHAR>& path = {}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "";
    }
    std::string out;
    DumpKey(key, "", out);
    RegCloseKey(key);
    return out;
}

}  // namespace testing_support

namespace testing_support {

// The bytes of a value as DumpTree describes it after its kind: "binary" hex pairs, "multi" items
// each ended by "|" (a "|" is a NUL), "sz" text without its NUL, or a "dword" number.
inline std::vector<BYTE> ValueBytes(const std::string& kind, const std::string& data) {
    std::vector<BYTE> bytes;
    if (kind == "binary") {
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
            bytes.push_back(static_cast<BYTE>(std::stoul(data.substr(i, 2), nullptr, 16)));
        }
    } else if (kind == "multi" || kind == "sz") {
        for (const char unit : data) {
            const WCHAR wide = kind == "multi" && unit == '|' ? 0 : static_cast<BYTE>(unit);
            bytes.push_back(static_cast<BYTE>(wide));
            bytes.push_back(static_cast<BYTE>(wide >> 8));
        }
        if (kind == "sz") {
            bytes.insert(bytes.end(), 2, 0);
        }
    } else {
        const DWORD number = static_cast<DWORD>(std::stoul(data));
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<BYTE>(number >> shift));
        }
    }
    return bytes;
}

// Builds keys and values below root from lines in the form DumpTree writes; values of the kinds
// "sz", "dword", "binary" and "multi".
inline void SeedTree(HKEY root, const std::string& lines) {
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) {
            end = lines.size();
        }
        const std::string line = lines.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const std::size_t colon = line.find(':');
        const std::basic_string<WCHAR> path(
            line.begin(), colon == std::string::npos ? line.end() : line.begin() + colon);
        HKEY key = nullptr;
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (colon != std::string::npos) {
            const std::size_t equals = line.find('=', colon);
            const std::size_t kind = line.find(':', equals);
            const std::string name = line.substr(colon + 1, equals - colon - 1);
            const std::string data = line.substr(kind + 1);
            const std::basic_string<WCHAR> wideName(name.begin(), name.end());
            const WCHAR* valueName = name == "@" ? nullptr : wideName.c_str();
            const std::string kindName = line.substr(equals + 1, kind - equals - 1);
            const DWORD type = kindName == "sz"       ? REG_SZ
                               : kindName == "binary" ? REG_BINARY
                               : kindName == "multi"  ? REG_MULTI_SZ
                                                      : REG_DWORD;
            const std::vector<BYTE> bytes = ValueBytes(kindName, data);
            RegSetValueExW(key, valueName, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
        }
        RegCloseKey(key);
    }
}

}  // namespace testing_support

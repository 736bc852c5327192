// A test fixture that starts and ends every test with an empty host registry, and small helpers
// to build keys and read values back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/heap_control.h"
#include "platform/testing/registry_control.h"
#include "platform/windows/windows_api.h"

namespace testing_support {

using WString = std::basic_string<WCHAR>;

// A value as the registry holds it.
struct StoredValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool operator==(const StoredValue&) const = default;
};

// The bytes of a string with its NUL, as REG_SZ stores it.
inline std::vector<BYTE> StringBytes(const WString& text) {
    std::vector<BYTE> bytes((text.size() + 1) * sizeof(WCHAR));
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    return bytes;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::ResetRegistry();
        host::ResetAllocations();
    }
    void TearDown() override {
        for (HKEY key : m_opened) {
            RegCloseKey(key);
        }
        host::ResetRegistry();
        host::ResetAllocations();
    }

    // Creates path below root with all rights; the fixture closes the handle.
    HKEY Create(HKEY root, const WString& path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        m_opened.push_back(key);
        return key;
    }

    static bool KeyExists(HKEY root, const WString& path) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return false;
        }
        RegCloseKey(key);
        return true;
    }

    // The value name (null: the default value) of key; type REG_NONE and no data when missing.
    static StoredValue Read(HKEY key, const WCHAR* name) {
        StoredValue value;
        DWORD bytes = 0;
        if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &bytes) != ERROR_SUCCESS) {
            return StoredValue{};
        }
        value.data.resize(bytes);
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &bytes),
                  ERROR_SUCCESS);
        return value;
    }

    static DWORD ValueCount(HKEY key) {
        DWORD values = 0;
        EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        return values;
    }

private:
    std::vector<HKEY> m_opened;
};

}  // namespace testing_support

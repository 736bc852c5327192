#include "tools/evtfmt/event_source.h"

#include <cstdlib>

#include "tools/common/utf8.h"

namespace evtfmt {

namespace {

// Owns an open registry key, and closes it.
class RegistryKey {
public:
    explicit RegistryKey(HKEY key) : m_key(key) {}
    ~RegistryKey() { RegCloseKey(m_key); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    HKEY Get() const { return m_key; }

private:
    HKEY m_key;
};

struct RawValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// The type and data of the value name of key; null when it is missing or cannot be read.
std::optional<RawValue> QueryValue(HKEY key, const char16_t* name) {
    RawValue value;
    DWORD size = 0;
    LONG status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    // The value can grow between the two calls only if someone else writes it; try again then.
    for (int attempt = 0; attempt < 3 && status == ERROR_SUCCESS; ++attempt) {
        value.data.resize(size);
        status = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
        if (status == ERROR_SUCCESS) {
            value.data.resize(size);
            return value;
        }
        if (status == ERROR_MORE_DATA) {
            status = ERROR_SUCCESS;
        }
    }
    return std::nullopt;
}

// The string a REG_SZ or REG_EXPAND_SZ value holds, up to its first NUL, expanded for the
// latter; null for a missing value or one of another type.
std::optional<std::u16string> ReadString(HKEY key, const char16_t* name) {
    const std::optional<RawValue> value = QueryValue(key, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    std::u16string text;
    for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(value->data[i] | value->data[i + 1] << 8);
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return value->type == REG_EXPAND_SZ ? ExpandEnvironmentReferences(text) : text;
}

// The number a REG_DWORD value holds; null for a missing value or one of another type or size.
std::optional<DWORD> ReadDword(HKEY key, const char16_t* name) {
    const std::optional<RawValue> value = QueryValue(key, name);
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(DWORD)) {
        return std::nullopt;
    }
    const std::vector<BYTE>& d = value->data;
    return static_cast<DWORD>(d[0] | d[1] << 8 | d[2] << 16 | static_cast<DWORD>(d[3]) << 24);
}

std::vector<std::u16string> ReadFileList(HKEY key, const char16_t* name) {
    const std::optional<std::u16string> list = ReadString(key, name);
    return list ? SplitFileList(*list) : std::vector<std::u16string>{};
}

// The value of the environment variable name; null when it is not set or name cannot be one.
std::optional<std::u16string> EnvironmentVariable(std::u16string_view name) {
    if (name.empty() || name.find(u'=') != std::u16string_view::npos) {
        return std::nullopt;
    }
    const char* value = std::getenv(tools::ToUtf8(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return tools::FromUtf8(value);
}

bool IsBlank(char16_t unit) {
    return unit == u' ' || unit == u'\t';
}

}  // namespace

std::u16string EventSourceKeyPath(std::u16string_view log, std::u16string_view source) {
    std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
    path += log;
    path += u'\\';
    path += source;
    return path;
}

std::optional<EventSource> ReadEventSource(std::u16string_view log, std::u16string_view source) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, EventSourceKeyPath(log, source).c_str(), 0,
                      KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const RegistryKey key(opened);
    EventSource read;
    read.eventMessageFiles = ReadFileList(key.Get(), u"EventMessageFile");
    read.categoryMessageFiles = ReadFileList(key.Get(), u"CategoryMessageFile");
    read.categoryCount = ReadDword(key.Get(), u"CategoryCount");
    read.typesSupported = ReadDword(key.Get(), u"TypesSupported");
    return read;
}

std::u16string ExpandEnvironmentReferences(std::u16string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == u'%') {
            const std::size_t close = text.find(u'%', i + 1);
            if (close != std::u16string_view::npos) {
                if (const std::optional<std::u16string> value =
                        EnvironmentVariable(text.substr(i + 1, close - i - 1))) {
                    out += *value;
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

std::vector<std::u16string> SplitFileList(std::u16string_view list) {
    std::vector<std::u16string> files;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(u';', start);
        if (end == std::u16string_view::npos) {
            end = list.size();
        }
        std::size_t first = start;
        std::size_t last = end;
        while (first < last && IsBlank(list[first])) {
            ++first;
        }
        while (last > first && IsBlank(list[last - 1])) {
            --last;
        }
        if (first < last) {
            files.emplace_back(list.substr(first, last - first));
        }
        start = end + 1;
    }
    return files;
}

}  // namespace evtfmt

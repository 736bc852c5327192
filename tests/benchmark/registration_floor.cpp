/*
 * Makes the registry calls of registering and unregistering one event-source key directly, so that
 * they can be timed without any script reading. Open loads the module once to copy its script
 * resource; Register and Unregister each load the module again, find the resource, and run their
 * calls before freeing it. Both walk the same chain of parent keys below HKEY_LOCAL_MACHINE, whose
 * handles ParentChain owns and closes on whatever path returns. The calls take their names and
 * numbers from the constants below, not from the script's text, so the two must be kept in step.
 */
#include "tests/benchmark/registration_floor.h"

#include <cstdint>
#include <utility>

namespace bench {

namespace {

constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;

// The keys above the event source, outermost first, all kept on unregistration; the source's own
// key goes, and is replaced whole on registration.
constexpr const WCHAR* kParents[] = {u"SYSTEM", u"CurrentControlSet", u"Services", u"EventLog",
                                     u"System"};
// Also the capacity of ParentChain: a walk that pushes each parent once fills it exactly.
constexpr std::size_t kParentCount = std::size(kParents);
constexpr const WCHAR* kSource = u"Tarvon Network Service";

// The source's values in the script's order; the strings name the library's file.
constexpr const WCHAR* kCategoryCount = u"CategoryCount";
constexpr const WCHAR* kCategoryMessageFile = u"CategoryMessageFile";
constexpr const WCHAR* kEventMessageFile = u"EventMessageFile";
constexpr const WCHAR* kTypesSupported = u"TypesSupported";
constexpr const WCHAR* kValueNames[] = {kCategoryCount, kCategoryMessageFile, kEventMessageFile,
                                        kTypesSupported};

// Opens name below parent as the engine's key entry does: for reading and writing, else for
// reading, else creates it.
LONG OpenOrCreate(HKEY parent, const WCHAR* name, HKEY& key) {
    // A key that refuses writing can still be walked through, so a read-only handle counts as
    // success. An existing writable key costs one call here, a missing one three: both opens fail,
    // then the creation.
    if (RegOpenKeyExW(parent, name, 0, kReadWrite, &key) == ERROR_SUCCESS ||
        RegOpenKeyExW(parent, name, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    DWORD disposition = 0;
    return RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, kReadWrite, nullptr,
                           &key, &disposition);
}

// Deletes name below parent with everything below it, sub-key by sub-key as the engine does; a
// missing key is left alone.
LONG DeleteTree(HKEY parent, const WCHAR* name) {
    // A missing key returns the open's error from here; RegisterCalls ignores it.
    HKEY key = nullptr;
    if (const LONG opened = RegOpenKeyExW(parent, name, 0, kReadWrite, &key);
        opened != ERROR_SUCCESS) {
        return opened;
    }
    for (;;) {
        // Key names have at most 255 characters, so 256 units hold the longest with its null.
        // RegEnumKeyExW overwrites units with the length it found, so the capacity must be set
        // again on each pass.
        WCHAR subKey[256];
        DWORD units = 256;
        FILETIME lastWrite;
        // The index stays 0 because each pass deletes the sub-key it found and the next one moves
        // up. With A and B below, the passes find A, then B, then nothing; a rising index would
        // skip B.
        if (RegEnumKeyExW(key, 0, subKey, &units, nullptr, nullptr, nullptr, &lastWrite) !=
            ERROR_SUCCESS) {
            break;
        }
        // Going on after a refused deletion would find the same sub-key at index 0 again and never
        // end.
        if (const LONG deleted = DeleteTree(key, subKey); deleted != ERROR_SUCCESS) {
            RegCloseKey(key);
            return deleted;
        }
    }
    // RegDeleteKeyExW refuses a key that has sub-keys, so the key itself goes last, after the loop
    // has emptied it.
    RegCloseKey(key);
    return RegDeleteKeyExW(parent, name, 0, 0);
}

LONG SetNumber(HKEY key, const WCHAR* name, std::uint32_t number) {
    // REG_DWORD data is little-endian; the shifts give that order on any host. The number 4
    // becomes the bytes 4, 0, 0, 0.
    const BYTE data[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                          static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
    return RegSetValueExW(key, name, 0, REG_DWORD, data, sizeof(data));
}

LONG SetText(HKEY key, const WCHAR* name, const std::basic_string<WCHAR>& text) {
    // The size is in bytes and includes the terminating null: 10 units of two bytes each give (10
    // + 1) * 2 = 22.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// A failed query counts as no sub-keys.
bool HasSubKeys(HKEY key) {
    DWORD subKeys = 0;
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
           subKeys > 0;
}

// The parents' handles, closed innermost first, as the engine's nested walks close them.
class ParentChain {
public:
    ~ParentChain() {
        while (m_open > 0) {
            RegCloseKey(m_keys[--m_open]);
        }
    }
    // The predefined root is returned but never stored, so it is never closed.
    HKEY Innermost() const { return m_open == 0 ? HKEY_LOCAL_MACHINE : m_keys[m_open - 1]; }
    // Takes over the handle. There is no check for room: a chain may get at most kParentCount
    // keys.
    void Push(HKEY key) { m_keys[m_open++] = key; }
    std::size_t Size() const { return m_open; }
    // Needs an open key; the caller tests Size() first.
    void CloseInnermost() { RegCloseKey(m_keys[--m_open]); }

private:
    HKEY m_keys[kParentCount] = {};
    std::size_t m_open = 0;
};

}  // namespace

RegistrationFloor::RegistrationFloor(std::string script, std::basic_string<WCHAR> modulePath,
                                     LPCWSTR resourceName, LPCWSTR resourceType)
    : m_script(std::move(script)),
      m_modulePath(std::move(modulePath)),
      m_resourceName(resourceName),
      m_resourceType(resourceType) {}

std::unique_ptr<RegistrationFloor> RegistrationFloor::Open(std::basic_string<WCHAR> modulePath,
                                                           LPCWSTR resourceName,
                                                           LPCWSTR resourceType,
                                                           std::string& error) {
    const HMODULE module = LoadLibraryExW(modulePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        error = "cannot load the library as data";
        return nullptr;
    }
    const HRSRC resource = FindResourceW(module, resourceName, resourceType);
    const HGLOBAL data = resource == nullptr ? nullptr : LoadResource(module, resource);
    std::string script;
    if (data != nullptr) {
        // The data pointer leads into the loaded module, so the bytes are copied before
        // FreeLibrary; afterwards the pointer is only compared with null.
        script.assign(static_cast<const char*>(data), SizeofResource(module, resource));
    }
    FreeLibrary(module);
    if (data == nullptr) {
        error = "the library has no script resource";
        return nullptr;
    }
    return std::unique_ptr<RegistrationFloor>(new RegistrationFloor(
        std::move(script), std::move(modulePath), resourceName, resourceType));
}

// The two lambdas below are its only callers, so the template can be defined here instead of in
// the header.
template <typename Calls>
LONG RegistrationFloor::WithScript(Calls calls) {
    const HMODULE module =
        LoadLibraryExW(m_modulePath.c_str(), nullptr,
                       LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        return static_cast<LONG>(GetLastError());
    }
    const HRSRC resource = FindResourceW(module, m_resourceName, m_resourceType);
    // The resource is only found, loaded and sized, for the cost of doing so; its bytes are not
    // read. The error code is taken before FreeLibrary, which could replace it.
    const LONG result = resource != nullptr && LoadResource(module, resource) != nullptr &&
                                SizeofResource(module, resource) != 0
                            ? calls()
                            : static_cast<LONG>(GetLastError());
    FreeLibrary(module);
    return result;
}

LONG RegistrationFloor::Register() {
    return WithScript([this] { return RegisterCalls(); });
}

LONG RegistrationFloor::Unregister() {
    return WithScript([this] { return UnregisterCalls(); });
}

LONG RegistrationFloor::RegisterCalls() {
    ParentChain parents;
    for (const WCHAR* name : kParents) {
        HKEY key = nullptr;
        if (const LONG opened = OpenOrCreate(parents.Innermost(), name, key);
            opened != ERROR_SUCCESS) {
            // The destructor of parents closes the handles pushed so far.
            return opened;
        }
        parents.Push(key);
    }
    // Whatever the source's key held goes first; a missing key or a refused deletion does not
    // stop the registration.
    DeleteTree(parents.Innermost(), kSource);
    // Normally created anew here; if the deletion was refused, the old key is opened and its
    // values are overwritten.
    HKEY source = nullptr;
    if (const LONG opened = OpenOrCreate(parents.Innermost(), kSource, source);
        opened != ERROR_SUCCESS) {
        return opened;
    }
    LONG result = SetNumber(source, kCategoryCount, 4);
    // After a failure the remaining values are skipped, but control still reaches the close below,
    // and the first error is returned.
    if (result == ERROR_SUCCESS) {
        result = SetText(source, kCategoryMessageFile, m_modulePath);
    }
    if (result == ERROR_SUCCESS) {
        result = SetText(source, kEventMessageFile, m_modulePath);
    }
    if (result == ERROR_SUCCESS) {
        result = SetNumber(source, kTypesSupported, 7);
    }
    RegCloseKey(source);
    return result;
}

LONG RegistrationFloor::UnregisterCalls() {
    ParentChain parents;
    for (const WCHAR* name : kParents) {
        HKEY key = nullptr;
        // Nothing is written to the parents here, so reading is enough, and none is created.
        if (const LONG opened = RegOpenKeyExW(parents.Innermost(), name, 0, KEY_READ, &key);
            opened != ERROR_SUCCESS) {
            // A missing key has nothing of the script below it.
            return opened == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : opened;
        }
        parents.Push(key);
    }
    HKEY source = nullptr;
    if (const LONG opened = RegOpenKeyExW(parents.Innermost(), kSource, 0, KEY_READ, &source);
        opened == ERROR_SUCCESS) {
        for (const WCHAR* name : kValueNames) {
            // Each value is deleted through a second handle opened for writing.
            HKEY writer = nullptr;
            // A null sub-key name opens the same key once more, giving a new handle with its own
            // access rights.
            if (const LONG writable = RegOpenKeyExW(source, nullptr, 0, KEY_WRITE, &writer);
                writable != ERROR_SUCCESS) {
                RegCloseKey(source);
                return writable;
            }
            const LONG deleted = RegDeleteValueW(writer, name);
            RegCloseKey(writer);
            // A value that is already gone is no failure, so a partly removed source can still be
            // unregistered.
            if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
                RegCloseKey(source);
                return deleted;
            }
        }
        // Asked while the handle is open. A source with sub-keys is kept without its values.
        const bool keep = HasSubKeys(source);
        RegCloseKey(source);
        if (!keep) {
            if (const LONG deleted = RegDeleteKeyExW(parents.Innermost(), kSource, 0, 0);
                deleted != ERROR_SUCCESS) {
                return deleted;
            }
        }
    } else if (opened != ERROR_FILE_NOT_FOUND) {
        return opened;
    }
    // The kept parents are asked for sub-keys, innermost first, before each is closed.
    while (parents.Size() > 0) {
        // The answer is not used; the query is made for its cost alone.
        HasSubKeys(parents.Innermost());
        parents.CloseInnermost();
    }
    return ERROR_SUCCESS;
}

}  // namespace bench

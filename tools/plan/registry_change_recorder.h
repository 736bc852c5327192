// RegistryChangeRecorder: records what a call does to the registry, so that it can be shown as a
// plan instead of being saved.
//
// Start reads every key and value of the saved roots (HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
// HKEY_USERS; the views HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG lie below HKEY_LOCAL_MACHINE)
// through the registry functions, and keeps one read handle open on every key it found. Finish
// reads the registry again and compares: a key whose kept handle reports ERROR_KEY_DELETED was
// deleted during the call, also when the call made a key of that name again, and is reported
// as deleted first and then made, as any new key is; everything else is compared value by value.
// The recorder owns those handles and closes them on Finish or destruction.
//
// The changes come in the registry's enumeration order, depth-first, so that a key is deleted or
// made before anything below it; within a key, deleted values come before set ones. Made one
// after the other to the registry as Start found it, they give the registry as Finish found it,
// down to the order of the values: a value that the call deleted and set again, and so moved to
// the end, is deleted and set again in the changes too.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/plan/registry_changes.h"

namespace plan {

class RegistryChangeRecorder {
public:
    // Reads the registry as it is now; nothing, with error naming the key, when a key cannot be
    // read.
    static std::optional<RegistryChangeRecorder> Start(std::string& error);

    // What changed since Start; false, with error naming the key, when a key cannot be read.
    bool Finish(RegistryChanges& changes, std::string& error);

    // A read handle on a key, closed when it goes.
    struct KeyCloser {
        void operator()(HKEY key) const { RegCloseKey(key); }
    };
    using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

    // One key as read: its path in full, its values in enumeration order, and (for the keys that
    // Start read) the handle kept on it.
    struct Key {
        std::u16string path;
        std::vector<std::pair<std::u16string, RegistryData>> values;
        KeyHandle handle;
    };
    // Keys by the folded names of their paths joined by NUL, which sorts them depth-first in the
    // registry's order.
    using Snapshot = std::map<std::u16string, Key>;

private:
    explicit RegistryChangeRecorder(Snapshot before) : m_before(std::move(before)) {}

    Snapshot m_before;
};

}  // namespace plan

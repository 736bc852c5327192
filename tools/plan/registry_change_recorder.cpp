/*
 * Finds what changed in the registry by comparing two full reads. Start fills a snapshot through
 * ReadRegistry and ReadKey and keeps a handle on each key below the roots; Finish takes a second
 * snapshot without handles and walks both maps side by side. WasDeleted asks a kept handle whether
 * its key is gone, AddNewKey lists a key as made, and CompareValues works out the value changes in
 * one that stayed. The first snapshot is dropped once Finish succeeds, so a second call would
 * report every key as new; after a failed read it remains.
 */
#include "tools/plan/registry_change_recorder.h"

#include <algorithm>
#include <string_view>

#include "platform/registry/registry_key.h"
#include "tools/common/utf8.h"

namespace plan {

namespace {

struct SavedRoot {
    HKEY key;
    std::u16string_view name;
};

// "what failed for PATH: the Win32 error".
std::string Failure(std::string_view what, std::u16string_view path, LONG error) {
    return std::string(what) + " " + tools::ToUtf8(path) + ": Win32 error " + std::to_string(error);
}

// Reads key (at path, its map entry sortKey) and everything below it into snapshot.
bool ReadKey(HKEY key, const std::u16string& path, const std::u16string& sortKey,
             RegistryChangeRecorder::KeyHandle handle, RegistryChangeRecorder::Snapshot& snapshot,
             bool keepHandles, std::string& error) {
    DWORD subKeys = 0;
    DWORD longestSubKey = 0;
    DWORD values = 0;
    DWORD longestName = 0;
    DWORD largestData = 0;
    // The longest name and the largest data size the two buffers below for the whole key. If an
    // entry outgrows them before it is enumerated, the enumeration fails and the read ends with an
    // error instead of a cut-off value.
    if (const LONG result =
            RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &longestSubKey, nullptr,
                             &values, &longestName, &largestData, nullptr, nullptr);
        result != ERROR_SUCCESS) {
        error = Failure("cannot read the key", path, result);
        return false;
    }
    // The reference stays good while sub-keys are added, since inserting into a std::map moves no
    // existing entry.
    RegistryChangeRecorder::Key& entry = snapshot[sortKey];
    entry.path = path;
    // The reported lengths leave out the terminating NUL, hence the extra unit.
    std::vector<WCHAR> name(std::max(longestName, longestSubKey) + 1);
    std::vector<BYTE> data(largestData);
    for (DWORD index = 0; index < values; ++index) {
        // Both sizes go in as capacity and come back as the length used, so they are set again for
        // each value.
        DWORD nameUnits = static_cast<DWORD>(name.size());
        DWORD type = REG_NONE;
        DWORD bytes = static_cast<DWORD>(data.size());
        if (const LONG result = RegEnumValueW(key, index, name.data(), &nameUnits, nullptr, &type,
                                              data.data(), &bytes);
            result != ERROR_SUCCESS) {
            error = Failure("cannot read the values of", path, result);
            return false;
        }
        entry.values.emplace_back(std::u16string(name.data(), nameUnits),
                                  RegistryData{type, {data.begin(), data.begin() + bytes}});
    }
    // Moving the handle does not close it, so key stays usable for the sub-keys below. Without
    // keepHandles the parameter still owns it and closes it when this call is over, after the
    // whole subtree has been read.
    if (keepHandles) {
        entry.handle = std::move(handle);
    }
    for (DWORD index = 0; index < subKeys; ++index) {
        DWORD nameUnits = static_cast<DWORD>(name.size());
        if (const LONG result = RegEnumKeyExW(key, index, name.data(), &nameUnits, nullptr, nullptr,
                                              nullptr, nullptr);
            result != ERROR_SUCCESS) {
            error = Failure("cannot list the sub-keys of", path, result);
            return false;
        }
        const std::u16string child(name.data(), nameUnits);
        HKEY opened = nullptr;
        if (const LONG result = RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, &opened);
            result != ERROR_SUCCESS) {
            error = Failure("cannot open the key", path + u'\\' + child, result);
            return false;
        }
        RegistryChangeRecorder::KeyHandle childHandle(opened);
        // NUL is the lowest unit, so a key's subtree directly follows it: "soft", "soft" NUL "x",
        // "soft-y". Joined by a backslash, "soft-y" would come between the two, because the hyphen
        // sorts before the backslash.
        if (!ReadKey(opened, path + u'\\' + child, sortKey + u'\0' + host::FoldName(child),
                     std::move(childHandle), snapshot, keepHandles, error)) {
            return false;
        }
    }
    return true;
}

bool ReadRegistry(RegistryChangeRecorder::Snapshot& snapshot, bool keepHandles,
                  std::string& error) {
    const SavedRoot savedRoots[] = {
        {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER"},
        {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE"},
        {HKEY_USERS, u"HKEY_USERS"},
    };
    for (const SavedRoot& root : savedRoots) {
        const std::u16string name(root.name);
        // The roots are predefined handles that were not opened here, so no owning handle is
        // passed and nothing closes them.
        if (!ReadKey(root.key, name, host::FoldName(name), nullptr, snapshot, keepHandles, error)) {
            return false;
        }
    }
    return true;
}

// True when the handle kept on key no longer reaches it: the key was deleted.
bool WasDeleted(const RegistryChangeRecorder::Key& key) {
    // A root has no kept handle and so never counts as deleted. Errors other than
    // ERROR_KEY_DELETED also leave the key as not deleted.
    return key.handle != nullptr &&
           RegQueryInfoKeyW(key.handle.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr) == ERROR_KEY_DELETED;
}

bool IsBelow(const std::u16string& sortKey, const std::u16string& ancestor) {
    // The size test makes the index valid, and the NUL test keeps "software" from counting as
    // below "soft".
    return sortKey.size() > ancestor.size() && sortKey[ancestor.size()] == u'\0' &&
           sortKey.starts_with(ancestor);
}

using Values = std::vector<std::pair<std::u16string, RegistryData>>;

// The result points into values and holds only while that vector is unchanged; null means no value
// has the name.
const RegistryData* FindValue(const Values& values, std::u16string_view name) {
    const auto found = std::find_if(values.begin(), values.end(), [&](const auto& value) {
        return host::NamesEqual(value.first, name);
    });
    return found == values.end() ? nullptr : &found->second;
}

// The changes that turn the values before into those after, in a key that stayed.
void CompareValues(const std::u16string& key, const Values& before, const Values& after,
                   RegistryChanges& changes) {
    // Setting keeps a value's place and appends a new one, so the values that stay come out in
    // their old order, followed by the new ones. From the first place where after differs from
    // that, the values that stay are deleted and set again, so that they move too.
    std::vector<const std::pair<std::u16string, RegistryData>*> expected;
    for (const auto& value : before) {
        if (FindValue(after, value.first) != nullptr) {
            expected.push_back(&value);
        }
    }
    for (const auto& value : after) {
        if (FindValue(before, value.first) == nullptr) {
            expected.push_back(&value);
        }
    }
    std::size_t firstMoved = 0;
    // With names unique in a key, expected is as long as after, so one bound serves both. The
    // comparison is exact, unlike FindValue: a value whose name changed only in case counts as
    // moved and is set again under its new spelling. Example: A, B, C before and A, C, B after
    // give expected A, B, C and firstMoved 1; C and B are deleted, then set in that order.
    while (firstMoved < after.size() && after[firstMoved].first == expected[firstMoved]->first) {
        ++firstMoved;
    }
    const auto deletion = [&](std::u16string_view name) {
        changes.push_back({RegistryChange::Kind::DeleteValue, key, std::u16string(name), {}, {}});
    };
    for (const auto& [name, data] : before) {
        if (FindValue(after, name) == nullptr) {
            deletion(name);
        }
    }
    for (std::size_t i = firstMoved; i < after.size(); ++i) {
        // Values that are new have nothing to delete, so only those that were there before are
        // taken out.
        if (const RegistryData* old = FindValue(before, after[i].first); old != nullptr) {
            deletion(after[i].first);
        }
    }
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto& [name, data] = after[i];
        const RegistryData* old = FindValue(before, name);
        // A moved value was deleted just above, so it is set as a new one, without old data.
        // Before firstMoved, a value is listed only if its type or bytes differ.
        if (old == nullptr || i >= firstMoved) {
            changes.push_back({RegistryChange::Kind::SetValue, key, name, data, std::nullopt});
        } else if (!(*old == data)) {
            changes.push_back({RegistryChange::Kind::SetValue, key, name, data, *old});
        }
    }
}

void AddNewKey(const RegistryChangeRecorder::Key& key, RegistryChanges& changes) {
    changes.push_back({RegistryChange::Kind::CreateKey, key.path, {}, {}, {}});
    for (const auto& [name, data] : key.values) {
        changes.push_back({RegistryChange::Kind::SetValue, key.path, name, data, std::nullopt});
    }
}

}  // namespace

std::optional<RegistryChangeRecorder> RegistryChangeRecorder::Start(std::string& error) {
    Snapshot before;
    // The handles must be kept here: by name alone, a key deleted and made again could not be told
    // from one that stayed.
    if (!ReadRegistry(before, true, error)) {
        return std::nullopt;
    }
    return RegistryChangeRecorder(std::move(before));
}

bool RegistryChangeRecorder::Finish(RegistryChanges& changes, std::string& error) {
    Snapshot after;
    if (!ReadRegistry(after, false, error)) {
        return false;
    }
    // The caller's list is emptied only now, so a failed read leaves it as it was.
    changes.clear();
    // One pass over both snapshots in their common order. Both hold the roots, and a key sorts
    // before everything below it, so a key is deleted or made before its sub-keys are looked at.
    std::optional<std::u16string> gone;
    auto before = m_before.begin();
    auto now = after.begin();
    while (before != m_before.end() || now != after.end()) {
        // The smaller sort key is handled first, and when both are equal both flags are set. With
        // A, B before and A, C after, the rounds are A in both, B only before, C only after. At
        // least one flag is set in each round, so the loop moves on.
        const bool inBefore =
            before != m_before.end() && (now == after.end() || before->first <= now->first);
        const bool inAfter =
            now != after.end() && (before == m_before.end() || now->first <= before->first);
        const std::u16string& sortKey = inBefore ? before->first : now->first;
        const bool belowGone = gone && IsBelow(sortKey, *gone);
        // A key below a deleted one gets no deletion of its own, as it went with its ancestor. If
        // the key itself was made again, this round adds the deletion first and the new key after
        // it.
        if (inBefore && !belowGone && (!inAfter || WasDeleted(before->second))) {
            changes.push_back({RegistryChange::Kind::DeleteKey, before->second.path, {}, {}, {}});
            gone = sortKey;
        }
        if (inAfter) {
            // A key that exists now below a deleted one must have been made again, so it is listed
            // in full even though the old snapshot has it too.
            if (!inBefore || belowGone || gone == sortKey) {
                AddNewKey(now->second, changes);
            } else {
                CompareValues(now->second.path, before->second.values, now->second.values, changes);
            }
        }
        if (inBefore) {
            ++before;
        }
        if (inAfter) {
            ++now;
        }
    }
    // Closes the handles.
    m_before.clear();
    return true;
}

}  // namespace plan

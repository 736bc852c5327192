// Tests of the one path between hive text and the registry: it stands for the registry calls
// it names exactly, so a load, a save and an export that it makes give the same results, errors,
// registry, call counts, access masks and open handles as the same work done through the
// registry functions (the reference below), under every planned failure and refusal tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry/hive_format.h"
#include "platform/registry/hive_registry.h"
#include "platform/registry/hive_text.h"
#include "platform/registry/registry_key.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/registry_fixture.h"

namespace {

// The reference: the same work through the registry functions.
namespace reference {

class ScopedKey {
public:
    ScopedKey() noexcept = default;
    ~ScopedKey() { Reset(); }
    ScopedKey(ScopedKey&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}
    ScopedKey& operator=(ScopedKey&& other) noexcept {
        if (this != &other) {
            Reset();
            m_key = std::exchange(other.m_key, nullptr);
        }
        return *this;
    }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    HKEY get() const noexcept { return m_key; }

    // Closes the held key and returns the slot for a registry function to store a new one in.
    HKEY* Receive() noexcept {
        Reset();
        return &m_key;
    }

private:
    void Reset() noexcept {
        if (m_key != nullptr) {
            RegCloseKey(std::exchange(m_key, nullptr));
        }
    }

    HKEY m_key = nullptr;
};

// What RegQueryInfoKeyW reports of a key that the writer needs.
struct KeyInfo {
    DWORD subKeys = 0;
    DWORD longestSubKeyName = 0;
    DWORD values = 0;
    DWORD longestValueName = 0;
    DWORD largestValue = 0;
};

LONG QueryKeyInfo(HKEY key, KeyInfo& info) {
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &info.subKeys, &info.longestSubKeyName,
                            nullptr, &info.values, &info.longestValueName, &info.largestValue,
                            nullptr, nullptr);
}

// "what PATH: registry error CODE".
std::string RegistryFailure(std::string_view what, std::u16string_view path, LONG code) {
    return std::string(what) + ' ' + host::EscapeKeyPath(path) + ": registry error " +
           std::to_string(code);
}

// "cannot write key PATH: its name holds a line break", for a key whose path HiveWriter cannot
// write.
std::string KeyNameFailure(std::u16string_view path) {
    return "cannot write key " + host::EscapeKeyPath(path) + ": its name holds a line break";
}

// The same for the value name of the key at path.
std::string ValueNameFailure(std::u16string_view name, std::u16string_view path) {
    return "cannot write value \"" + host::EscapeName(name) + "\" of key " +
           host::EscapeKeyPath(path) + ": its name holds a line break";
}

// The buffers that value names and data are read into, kept from key to key and grown as needed.
struct ValueBuffers {
    std::u16string name;
    std::vector<BYTE> data;
};

// Writes the value lines of key, whose path is path, in their stored order.
bool WriteValues(HKEY key, const KeyInfo& info, std::u16string_view path, host::HiveWriter& writer,
                 ValueBuffers& buffers, std::string& error) {
    std::u16string& name = buffers.name;
    std::vector<BYTE>& data = buffers.data;
    if (info.values == 0) {
        return true;
    }
    name.resize(std::max<std::size_t>(name.size(), std::size_t{info.longestValueName} + 1));
    data.resize(std::max<std::size_t>(data.size(), info.largestValue));
    for (DWORD index = 0; index < info.values; ++index) {
        DWORD nameUnits = static_cast<DWORD>(name.size());
        DWORD type = REG_NONE;
        DWORD bytes = static_cast<DWORD>(data.size());
        if (const LONG code = RegEnumValueW(key, index, name.data(), &nameUnits, nullptr, &type,
                                            data.data(), &bytes);
            code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot read the values of key", path, code);
            return false;
        }
        const std::u16string_view valueName(name.data(), nameUnits);
        if (!host::HiveWriter::CanWriteName(valueName)) {
            error = ValueNameFailure(valueName, path);
            return false;
        }
        writer.AddValue(valueName, type, std::span<const BYTE>(data.data(), bytes));
    }
    return true;
}

// The names of the sub-keys of key, whose path is path, in enumeration order.
bool SubKeyNames(HKEY key, const KeyInfo& info, std::u16string_view path,
                 std::vector<std::u16string>& names, std::string& error) {
    names.reserve(info.subKeys);
    std::u16string name(info.longestSubKeyName + 1, u'\0');
    for (DWORD index = 0; index < info.subKeys; ++index) {
        DWORD units = static_cast<DWORD>(name.size());
        if (const LONG code =
                RegEnumKeyExW(key, index, name.data(), &units, nullptr, nullptr, nullptr, nullptr);
            code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot read the sub-keys of key", path, code);
            return false;
        }
        names.emplace_back(name.data(), units);
    }
    return true;
}

// Writes the key open as key, whose path is path (which host::HiveWriter::CanWriteName takes), and
// everything below it, depth-first. path is restored before returning.
bool WriteTree(HKEY key, std::u16string& path, host::HiveWriter& writer, ValueBuffers& buffers,
               std::string& error) {
    KeyInfo info;
    if (const LONG code = QueryKeyInfo(key, info); code != ERROR_SUCCESS) {
        error = RegistryFailure("cannot read key", path, code);
        return false;
    }
    writer.BeginKey(path);
    std::vector<std::u16string> subKeys;
    if (!WriteValues(key, info, path, writer, buffers, error) ||
        !SubKeyNames(key, info, path, subKeys, error)) {
        return false;
    }
    for (const std::u16string& child : subKeys) {
        const std::size_t parentLength = path.size();
        path += u'\\';
        path += child;
        if (!host::HiveWriter::CanWriteName(child)) {
            error = KeyNameFailure(path);
            return false;
        }
        ScopedKey open;
        if (const LONG code = RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, open.Receive());
            code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot open key", path, code);
            return false;
        }
        if (!WriteTree(open.get(), path, writer, buffers, error)) {
            return false;
        }
        path.resize(parentLength);
    }
    return true;
}

// The name, as stored, of the sub-key of parent that the registry takes name for: the one whose
// name equals name as the registry compares names, which keeps no two such sub-keys. Null, with
// code ERROR_SUCCESS, when there is none.
std::optional<std::u16string> FindSubKeyName(HKEY parent, std::u16string_view name, LONG& code) {
    KeyInfo info;
    if (code = QueryKeyInfo(parent, info); code != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::u16string candidate(info.longestSubKeyName + 1, u'\0');
    for (DWORD index = 0; index < info.subKeys; ++index) {
        DWORD units = static_cast<DWORD>(candidate.size());
        if (code = RegEnumKeyExW(parent, index, candidate.data(), &units, nullptr, nullptr, nullptr,
                                 nullptr);
            code != ERROR_SUCCESS) {
            return std::nullopt;
        }
        const std::u16string_view stored(candidate.data(), units);
        if (host::NamesEqual(stored, name)) {
            return std::u16string(stored);
        }
    }
    return std::nullopt;
}

// The section a failed registry call belongs to, and the error it gives: "fileName:LINE: what
// ROOT\PATH: registry error CODE".
std::string ApplyFailure(std::string_view fileName, std::size_t line, std::string_view what,
                         const host::HiveRootKey& root, std::u16string_view path, LONG code) {
    std::u16string keyPath(root.name);
    if (!path.empty()) {
        keyPath += u'\\';
        keyPath += path;
    }
    return std::string(fileName) + ':' + std::to_string(line) + ": " +
           RegistryFailure(what, keyPath, code);
}

// Applies a parsed hive through the registry functions: per section creates its key, keeping it
// open for the section's values, and closes it before the next section and at the end.
class CallingApplier final : public host::HiveHandler {
public:
    CallingApplier(std::string_view fileName, std::string& error)
        : m_fileName(fileName), m_error(error) {}

    bool Section(const host::HiveRootKey& root, std::u16string_view path,
                 std::size_t line) override {
        m_key = ScopedKey();
        m_root = &root;
        m_path = path;
        if (const LONG code =
                RegCreateKeyExW(root.key, m_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, m_key.Receive(), nullptr);
            code != ERROR_SUCCESS) {
            return Fail(line, "cannot create key", code);
        }
        return true;
    }

    bool Value(std::u16string_view name, DWORD type, std::span<const BYTE> data,
               std::size_t line) override {
        m_name = name;
        if (const LONG code = RegSetValueExW(m_key.get(), m_name.c_str(), 0, type, data.data(),
                                             static_cast<DWORD>(data.size()));
            code != ERROR_SUCCESS) {
            return Fail(line, "cannot set a value of key", code);
        }
        return true;
    }

    bool DeleteValue(std::u16string_view name, std::size_t line) override {
        m_name = name;
        if (const LONG code = RegDeleteValueW(m_key.get(), m_name.c_str());
            code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) {
            return Fail(line, "cannot delete a value of key", code);
        }
        return true;
    }

    // The texts compared hold no key deletions.
    bool DeleteKey(const host::HiveRootKey&, std::u16string_view, std::size_t) override {
        ADD_FAILURE() << "the reference deletes no keys";
        return false;
    }

private:
    bool Fail(std::size_t line, std::string_view what, LONG code) {
        m_error = ApplyFailure(m_fileName, line, what, *m_root, m_path, code);
        return false;
    }

    std::string_view m_fileName;
    std::string& m_error;
    ScopedKey m_key;
    const host::HiveRootKey* m_root = nullptr;
    // The section's path and the value's name, NUL-terminated for the registry functions.
    std::u16string m_path;
    std::u16string m_name;
};

// Applies a parsed hive to the key tree of a batch, as CallingApplier's registry calls would, and
// counts those calls. The keys of the last section's path are kept, so that a section below or
// beside the one before looks up only the components in which it differs.

bool ApplyHive(std::u16string_view text, std::string_view fileName, host::HiveContent content,
               std::string& error) {
    CallingApplier applier(fileName, error);
    return host::ParseHive(text, fileName, content, &applier, error);
}

bool WriteRegistry(host::HiveWriter& writer, std::string& error) {
    ValueBuffers buffers;
    for (const host::HiveRootKey& root : host::HiveRootKeys()) {
        if (!root.saved) {
            continue;
        }
        KeyInfo info;
        if (const LONG code = QueryKeyInfo(root.key, info); code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot read key", root.name, code);
            return false;
        }
        if (info.subKeys == 0 && info.values == 0) {
            continue;
        }
        std::u16string path(root.name);
        if (!WriteTree(root.key, path, writer, buffers, error)) {
            return false;
        }
    }
    return true;
}

bool WriteRegistryKey(std::u16string_view keyPath, host::HiveWriter& writer, std::string& error) {
    const auto malformed = [&] {
        error =
            "not a key name of the form ROOT\\KEY\\...: \"" + host::EscapeKeyPath(keyPath) + "\"";
        return false;
    };
    const std::size_t rootEnd = std::min(keyPath.find(u'\\'), keyPath.size());
    const host::HiveRootKey* root = host::FindHiveRootKey(keyPath.substr(0, rootEnd));
    if (root == nullptr) {
        return malformed();
    }
    std::u16string path(root->name);
    ScopedKey open;
    HKEY key = root->key;
    for (std::size_t start = rootEnd + 1; start <= keyPath.size();) {
        const std::size_t end = std::min(keyPath.find(u'\\', start), keyPath.size());
        if (end == start) {
            return malformed();
        }
        const std::u16string_view component = keyPath.substr(start, end - start);
        LONG code = ERROR_SUCCESS;
        const std::optional<std::u16string> stored = FindSubKeyName(key, component, code);
        if (code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot read key", path, code);
            return false;
        }
        if (!stored) {
            error = "no such key: " + host::EscapeKeyPath(keyPath);
            return false;
        }
        path += u'\\';
        path += *stored;
        ScopedKey next;
        if (code = RegOpenKeyExW(key, stored->c_str(), 0, KEY_READ, next.Receive());
            code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot open key", path, code);
            return false;
        }
        open = std::move(next);
        key = open.get();
        start = end + 1;
    }
    if (!host::HiveWriter::CanWriteName(path)) {
        error = KeyNameFailure(path);
        return false;
    }
    ValueBuffers buffers;
    return WriteTree(key, path, writer, buffers, error);
}

}  // namespace reference

constexpr std::string_view kFileName = "test.reg";

// Sections out of tree order, paths that share a prefix but not a component, names that differ
// in case only, the views beside their root, a root section, a value set twice, and value
// deletions (taken as changes only).
constexpr std::u16string_view kTangled =
    u"Windows Registry Editor Version 5.00\n\n"
    u"[HKEY_CURRENT_USER\\A\\B\\C]\n\"v\"=\"1\"\n"
    u"[HKEY_CURRENT_USER\\A]\n"
    u"[HKEY_CURRENT_USER\\a\\b\\D]\n\"w\"=dword:2\n"
    u"[HKEY_CURRENT_USER\\A\\B]\n@=\"d\"\n\"v\"=\"x\"\n\"V\"=hex:01,02\n"
    u"[HKEY_CURRENT_USER\\A\\BC]\n\"bc\"=\"\"\n"
    u"[HKEY_CURRENT_USER\\A\\B\\C\\E]\n"
    u"[HKEY_CLASSES_ROOT\\.ext]\n@=\"file\"\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.EXT\\Sub]\n"
    u"[HKEY_CURRENT_USER]\n\"top\"=hex(7):61,00,00,00,00,00\n"
    u"[HKEY_CURRENT_CONFIG\\Setting]\n"
    u"[HKEY_CURRENT_USER\\A\\B\\C]\n\"v\"=\"2\"\n";
constexpr std::u16string_view kValueDeletions =
    u"[HKEY_CURRENT_USER\\A\\B]\n\"V\"=-\n\"missing\"=-\n@=-\n";

// What one piece of work left behind.
struct Outcome {
    bool succeeded = false;
    std::string error;
    std::u16string text;
    testing_support::RegistryCallCounts calls{};
    std::vector<REGSAM> access;
    unsigned openHandles = 0;
    std::string registry;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << (outcome.succeeded ? "succeeded" : "failed: " + outcome.error) << "; "
               << outcome.openHandles << " handles open; registry:\n"
               << outcome.registry;
}

// A registry call and the times it was made, for a sweep that fails each of them in turn.
struct CallPlan {
    host::RegistryCall function;
    const char* name;
    unsigned nth;
};

class HiveRegistryTest : public testing_support::RegistryTest {
protected:
    using Work = std::function<bool(std::u16string& text, std::string& error)>;

    // Runs seed, then arrange, then work, and records what it left.
    static Outcome Run(const std::function<void()>& seed, const std::function<void()>& arrange,
                       const Work& work) {
        host::ResetRegistry();
        seed();
        arrange();
        Outcome outcome;
        outcome.succeeded = work(outcome.text, outcome.error);
        if (!outcome.succeeded) {
            outcome.text.clear();
        }
        outcome.calls = testing_support::CurrentRegistryCallCounts();
        for (const host::RegistryCall function :
             {host::RegistryCall::OpenKeyEx, host::RegistryCall::CreateKeyEx}) {
            outcome.access.push_back(host::LastRegistryAccess(function));
        }
        outcome.openHandles = host::OpenKeyHandleCount();
        // Reading the registry back makes calls of its own, which no plan may strike.
        testing_support::CancelRegistryFailures();
        outcome.registry = testing_support::DumpTree(HKEY_CURRENT_USER) +
                           testing_support::DumpTree(HKEY_LOCAL_MACHINE);
        return outcome;
    }

    // Compares work with the reference's, unarranged, then with each call of the unarranged run
    // planned to fail in turn, then under each of refusals.
    static void ExpectSameAsReference(const std::function<void()>& seed, const Work& work,
                                      const Work& reference,
                                      const std::vector<std::function<void()>>& refusals) {
        const Outcome plain = Run(
            seed, [] {}, work);
        ASSERT_TRUE(plain.succeeded) << plain.error;
        EXPECT_EQ(plain, Run(
                             seed, [] {}, reference));
        const Outcome seeded = Run(
            seed, [] {}, [](std::u16string&, std::string&) { return true; });
        std::vector<CallPlan> plans;
        for (std::size_t f = 0; f < plain.calls.size(); ++f) {
            for (unsigned nth = 1; nth <= plain.calls[f] - seeded.calls[f]; ++nth) {
                plans.push_back({testing_support::kRegistryCalls[f].first,
                                 testing_support::kRegistryCalls[f].second, nth});
            }
        }
        ASSERT_FALSE(plans.empty());
        for (const CallPlan& plan : plans) {
            SCOPED_TRACE(testing::Message() << plan.name << " number " << plan.nth << " fails");
            const auto arrange = [plan] { host::FailRegistryCall(plan.function, plan.nth, 1234); };
            const Outcome planned = Run(seed, arrange, work);
            EXPECT_EQ(planned, Run(seed, arrange, reference));
            // Every call of the sweep matters: failing it changes the outcome.
            EXPECT_NE(planned, plain);
        }
        for (std::size_t r = 0; r < refusals.size(); ++r) {
            SCOPED_TRACE(testing::Message() << "refusal " << r);
            EXPECT_EQ(Run(seed, refusals[r], work), Run(seed, refusals[r], reference));
        }
    }

    static void Apply(std::u16string_view text, host::HiveContent content) {
        std::string error;
        ASSERT_TRUE(host::ApplyHive(text, kFileName, content, error)) << error;
    }

    static bool Save(bool (*write)(host::HiveWriter&, std::string&), std::u16string& text,
                     std::string& error) {
        host::HiveWriter writer(u"\n");
        if (!write(writer, error)) {
            return false;
        }
        text = std::move(writer).Finish();
        return true;
    }
};

TEST_F(HiveRegistryTest, LoadingStandsForTheRegistryCallsExactly) {
    const std::u16string changes = std::u16string(kTangled) + std::u16string(kValueDeletions);
    const struct {
        const char* label;
        host::HiveContent content;
        std::u16string_view text;
    } cases[] = {
        {"a hive", host::HiveContent::Snapshot, kTangled},
        {"changes", host::HiveContent::Changes, changes},
    };
    const std::vector<std::function<void()>> refusals = {
        [] { host::RefuseKeyAccess(HKEY_CURRENT_USER, nullptr, KEY_CREATE_SUB_KEY); },
        [] { host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A", KEY_CREATE_SUB_KEY); },
        [] { host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A\\B", KEY_SET_VALUE); },
        [] { host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A\\B\\C\\E", KEY_SET_VALUE); },
        [] { host::RefuseKeyAccess(HKEY_CLASSES_ROOT, u".ext", KEY_CREATE_SUB_KEY); },
        [] { host::RefuseKeyAccess(HKEY_USERS, u"Elsewhere", KEY_ALL_ACCESS); },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::u16string text(c.text);
        // The registry already holds some of the keys.
        const auto seed = [] {
            Apply(
                u"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A\\B]\n\"V\"=\"old\"\n",
                host::HiveContent::Snapshot);
        };
        ExpectSameAsReference(
            seed,
            [&](std::u16string&, std::string& error) {
                return host::ApplyHive(text, kFileName, c.content, error);
            },
            [&](std::u16string&, std::string& error) {
                return reference::ApplyHive(text, kFileName, c.content, error);
            },
            refusals);
    }
}

// A key deletion stands for one RegDeleteKeyW per key of the tree, each after the keys below it,
// and stops at the first that fails; a key that is not there is no failure.
TEST_F(HiveRegistryTest, KeyDeletionsDeleteTheTreeDeepestFirstAndStopAtAFailure) {
    const struct {
        const char* label;
        std::function<void()> arrange;
        std::u16string deleted;
        bool succeeded;
        std::string error;
        unsigned calls;
        std::string registry;
    } cases[] = {
        {"the whole tree", [] {}, u"A", true, "", 4, ""},
        {"the second call fails",
         [] { host::FailRegistryCall(host::RegistryCall::DeleteKey, 2, 1234); }, u"A", false,
         "test.reg:3: cannot delete key HKEY_CURRENT_USER\\A: registry error 1234", 2,
         "A\nA\\B\nA\\D\nA\\D:v=dword:1\n"},
        {"a key refuses deletion",
         [] { host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A\\D", DELETE); }, u"a", false,
         "test.reg:3: cannot delete key HKEY_CURRENT_USER\\a: registry error 5", 3,
         "A\nA\\D\nA\\D:v=dword:1\n"},
        {"a key that is not there", [] {}, u"A\\X", true, "", 1,
         "A\nA\\B\nA\\B\\C\nA\\D\nA\\D:v=dword:1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host::ResetRegistry();
        Apply(
            u"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A\\B\\C]\n"
            u"[HKEY_CURRENT_USER\\A\\D]\n\"v\"=dword:1\n",
            host::HiveContent::Snapshot);
        c.arrange();
        const unsigned before = host::RegistryCallCount(host::RegistryCall::DeleteKey);
        std::string error;
        EXPECT_EQ(host::ApplyHive(u"Windows Registry Editor Version 5.00\n\n[-HKEY_CURRENT_USER\\" +
                                      c.deleted + u"]\n",
                                  kFileName, host::HiveContent::Changes, error),
                  c.succeeded);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(host::RegistryCallCount(host::RegistryCall::DeleteKey) - before, c.calls);
        testing_support::CancelRegistryFailures();
        EXPECT_EQ(testing_support::DumpTree(HKEY_CURRENT_USER), c.registry);
    }
}

TEST_F(HiveRegistryTest, SavingAndExportingStandForTheRegistryCallsExactly) {
    const auto seed = [] { Apply(kTangled, host::HiveContent::Snapshot); };
    const std::vector<std::function<void()>> refusals = {
        [] { host::RefuseKeyAccess(HKEY_CURRENT_USER, nullptr, KEY_QUERY_VALUE); },
        [] { host::RefuseKeyAccess(HKEY_CURRENT_USER, nullptr, KEY_ENUMERATE_SUB_KEYS); },
        [] { host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A\\B", KEY_QUERY_VALUE); },
        [] { host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A\\B\\C\\E", KEY_NOTIFY); },
        [] { host::RefuseKeyAccess(HKEY_LOCAL_MACHINE, nullptr, KEY_QUERY_VALUE); },
        [] { host::RefuseKeyAccess(HKEY_CLASSES_ROOT, u".ext", KEY_READ); },
        [] { host::RefuseKeyAccess(HKEY_USERS, u"Elsewhere", KEY_ALL_ACCESS); },
    };
    {
        SCOPED_TRACE("the whole registry");
        ExpectSameAsReference(
            seed,
            [](std::u16string& text, std::string& error) {
                return Save(host::WriteRegistry, text, error);
            },
            [](std::u16string& text, std::string& error) {
                return Save(reference::WriteRegistry, text, error);
            },
            refusals);
    }
    for (const std::u16string key : {u"hkey_current_user\\a\\b", u"HKEY_CLASSES_ROOT\\.EXT",
                                     u"HKEY_CURRENT_USER\\A\\missing"}) {
        SCOPED_TRACE(std::string(key.begin(), key.end()));
        const auto exportKey = [key](auto write) {
            return [key, write](std::u16string& text, std::string& error) {
                host::HiveWriter writer(u"\n");
                if (!write(key, writer, error)) {
                    return false;
                }
                text = std::move(writer).Finish();
                return true;
            };
        };
        const Work work = exportKey(host::WriteRegistryKey);
        const Work same = exportKey(reference::WriteRegistryKey);
        if (key.ends_with(u"missing")) {
            // No sweep: the export fails already.
            EXPECT_EQ(Run(
                          seed, [] {}, work),
                      Run(
                          seed, [] {}, same));
            continue;
        }
        ExpectSameAsReference(seed, work, same, refusals);
    }
}

}  // namespace

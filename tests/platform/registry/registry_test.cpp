// Tests of the host registry and of module look-up: predefined keys, names and paths, rights and
// refusals, deletion, enumeration, values, the order of sub-keys and values under changes in any
// order, handles, and the test controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/registry_control.h"
#include "platform/windows/windows_api.h"

namespace {

using host::RegistryCall;

// Drives an in-process registry through the Windows registry calls and checks the answers, the
// error codes and the tree left behind. Small helpers create, probe and list keys. Table-driven
// tests run captureless lambdas over their cases, and randomized tests compare the registry step
// by step with plain containers that model it. The keys, handles, refusals, planned failures and
// hidden exports are process-wide state, so each fixture test begins and ends with a reset.
// Handles that a test leaves open are freed by that reset.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { host::ResetRegistry(); }
    // Resetting afterwards too keeps planned failures, hidden exports and open handles from
    // outliving the test, which matters to a test that does not use this fixture.
    void TearDown() override { host::ResetRegistry(); }
};

// Creates (or opens) the key at path below parent; null after a failed expectation.
HKEY CreateKey(HKEY parent, const std::u16string& path, REGSAM access = KEY_ALL_ACCESS) {
    // Must start as null: a call made to fail by FailRegistryCall leaves the result pointer's
    // target untouched, so this initial value is what the caller would then receive.
    HKEY key = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function with a result. The handle returned is the caller's to close; one that is dropped
    // stays open, and counted, until the next reset.
    EXPECT_EQ(RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

// The result of opening the key at path below parent for reading; the handle is closed again.
LONG ProbeKey(HKEY parent, const std::u16string& path) {
    HKEY key = nullptr;
    // Goes through the public calls, so a probe adds to the OpenKeyEx count and sets its last
    // access mask to KEY_READ. A successful probe adds a CloseKey call as well.
    const LONG result = RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key);
    if (result == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
    return result;
}

// Stores the four bytes of value as they lie in memory and hands back the error code unchecked, so
// that tests of refusals can use it too. A null name addresses the default value.
LONG SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// Lists the names by asking for index 0, 1, 2 and so on until a call does not succeed. Any error
// ends the list, so a handle without KEY_ENUMERATE_SUB_KEYS gives the same empty result as a key
// without sub-keys.
std::vector<std::u16string> SubKeyNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Set afresh on each pass, because the call replaces the capacity with the length of the
        // name. 256 units hold the longest key name allowed, 255 units, and its NUL.
        DWORD units = 256;
        if (RegEnumKeyExW(key, index, name, &units, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            return names;
        }
        names.emplace_back(name, units);
    }
}

// Works like SubKeyNames, but the handle needs KEY_QUERY_VALUE and the names come in creation
// order. A name of 256 units or more would not fit and would end the list early; the names used in
// these tests are far shorter.
std::vector<std::u16string> ValueNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        DWORD units = 256;
        if (RegEnumValueW(key, index, name, &units, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            return names;
        }
        names.emplace_back(name, units);
    }
}

ULONGLONG LastWriteTime(HKEY key) {
    FILETIME time{};
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, &time),
              ERROR_SUCCESS);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // A high half of 1 and a low half of 5 give 4294967301.
    return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

DWORD SubKeyCount(HKEY key) {
    // A start value that no test expects as a count: were the call to fail, or to succeed without
    // writing the count, the result would not pass for an empty key.
    DWORD count = 12345;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    return count;
}

// n components "k" joined by backslashes.
std::u16string DeepPath(unsigned levels) {
    std::u16string path;
    for (unsigned i = 0; i < levels; ++i) {
        // The separator goes before each component but the first, so DeepPath(3) is k\k\k and
        // DeepPath(0) is empty. A leading backslash would make the whole path malformed and hide
        // the depth limit under test.
        path += i == 0 ? u"k" : u"\\k";
    }
    return path;
}

// One operation on an open key, and the right it needs on that key's handle (0 for none). Each
// runs on a key that has the sub-key "Sub" and the value "Value", and succeeds there when the
// handle grants the right.
struct KeyOperation {
    const char* name;
    REGSAM needed;
    // A plain function pointer, so the lambdas in the table cannot capture anything; what they
    // need must come from the key they are given.
    LONG (*run)(HKEY key);
};

// Shared by the tests of rights, of deleted keys and of invalid handles, so a new entry is checked
// in all three. Several entries change the key, for instance by deleting "Sub" or "Value", so a
// caller that expects success has to build the target again before each run. Sub-key handles
// opened by the entries stay open until the next reset.
const KeyOperation kKeyOperations[] = {
    {"RegOpenKeyExW", 0,
     [](HKEY key) {
         HKEY sub = nullptr;
         // Asks for full access to the sub-key although the parent handle may carry no right
         // whatever: the rights on the parent's handle do not limit what is granted on the
         // sub-key.
         return RegOpenKeyExW(key, u"Sub", 0, KEY_ALL_ACCESS, &sub);
     }},
    {"RegCreateKeyExW of an existing key", 0,
     [](HKEY key) {
         HKEY sub = nullptr;
         // The same function as in the next entry, but here the key exists, so nothing is created
         // and the parent's handle needs no right. Only making a new key calls for
         // KEY_CREATE_SUB_KEY.
         return RegCreateKeyExW(key, u"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
     }},
    {"RegCreateKeyExW of a new key", KEY_CREATE_SUB_KEY,
     [](HKEY key) {
         HKEY sub = nullptr;
         return RegCreateKeyExW(key, u"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
     }},
    {"RegDeleteKeyW", 0, [](HKEY key) { return RegDeleteKeyW(key, u"Sub"); }},
    {"RegDeleteKeyExW", 0, [](HKEY key) { return RegDeleteKeyExW(key, u"Sub", 0, 0); }},
    {"RegSetValueExW", KEY_SET_VALUE, [](HKEY key) { return SetDword(key, u"Value", 2); }},
    {"RegDeleteValueW", KEY_SET_VALUE, [](HKEY key) { return RegDeleteValueW(key, u"Value"); }},
    {"RegQueryValueExW", KEY_QUERY_VALUE,
     [](HKEY key) {
         DWORD value = 0;
         DWORD bytes = sizeof value;
         return RegQueryValueExW(key, u"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                 &bytes);
     }},
    {"RegEnumValueW", KEY_QUERY_VALUE,
     [](HKEY key) {
         // Room for "Value" or "Sub" with the NUL; a buffer too small would give ERROR_MORE_DATA
         // and spoil the expected success.
         WCHAR name[16];
         DWORD units = 16;
         return RegEnumValueW(key, 0, name, &units, nullptr, nullptr, nullptr, nullptr);
     }},
    {"RegEnumKeyExW", KEY_ENUMERATE_SUB_KEYS,
     [](HKEY key) {
         WCHAR name[16];
         DWORD units = 16;
         return RegEnumKeyExW(key, 0, name, &units, nullptr, nullptr, nullptr, nullptr);
     }},
    {"RegQueryInfoKeyW", KEY_QUERY_VALUE,
     [](HKEY key) {
         DWORD subKeys = 0;
         return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
     }},
};

// HKEY_CURRENT_USER\Target with the sub-key and value that kKeyOperations expect.
void MakeTarget() {
    HKEY target = CreateKey(HKEY_CURRENT_USER, u"Target");
    CreateKey(target, u"Sub");
    // A failed assertion here returns from MakeTarget only, and the calling test goes on. The
    // handles on Target and Sub are left open, which a test that counts handles has to allow for.
    ASSERT_EQ(SetDword(target, u"Value", 1), ERROR_SUCCESS);
}

// Opens the key that MakeTarget built, with exactly the rights asked for, so that a test can hold
// a handle with one right, with all but one, or with none (access 0). Without MakeTarget before
// it, the expectation fails and the result is null.
HKEY OpenTarget(REGSAM access) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Target", 0, access, &key), ERROR_SUCCESS);
    return key;
}

// --- Predefined keys ---

TEST_F(RegistryTest, PredefinedKeysNeedNoOpeningAndIgnoreClosing) {
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
                      HKEY_PERFORMANCE_DATA, HKEY_CURRENT_CONFIG, HKEY_DYN_DATA}) {
        SCOPED_TRACE(reinterpret_cast<ULONG_PTR>(root));
        EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
        // The second close succeeds like the first, and the probe after it shows that the root
        // still opens: closing a predefined key has no effect on it.
        EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
        EXPECT_EQ(ProbeKey(root, u""), ERROR_SUCCESS);
    }
}

TEST_F(RegistryTest, ViewsShowTheirKeysOfTheLocalMachine) {
    struct Case {
        HKEY view;
        std::u16string backing;
    };
    const Case cases[] = {
        {HKEY_CLASSES_ROOT, u"SOFTWARE\\Classes"},
        {HKEY_CURRENT_CONFIG, u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
    };
    // The keys behind a view are made when the view is first used.
    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_CLASSES_ROOT, u"Refused", DELETE));
    // Naming HKEY_CLASSES_ROOT in a refusal does not count as a use of the view, so the local
    // machine is still empty at this point. SubKeyCount itself touches only HKEY_LOCAL_MACHINE.
    EXPECT_EQ(SubKeyCount(HKEY_LOCAL_MACHINE), 0u);
    for (const Case& c : cases) {
        // Narrowing unit by unit keeps the text intact only because the backing paths are plain
        // ASCII.
        SCOPED_TRACE(std::string(c.backing.begin(), c.backing.end()));
        CreateKey(c.view, u"ThroughView");
        // Checked in both directions: a key made through the view appears below its backing path,
        // and a key made below the backing path appears in the view. A copy made at first use
        // would fail the second check.
        EXPECT_EQ(ProbeKey(HKEY_LOCAL_MACHINE, c.backing + u"\\ThroughView"), ERROR_SUCCESS);
        CreateKey(HKEY_LOCAL_MACHINE, c.backing + u"\\ThroughMachine");
        EXPECT_EQ(ProbeKey(c.view, u"ThroughMachine"), ERROR_SUCCESS);
    }
}

TEST_F(RegistryTest, PerformanceAndDynamicDataHoldNoKeys) {
    // These two roots can be opened and queried but not written to. A missing sub-key is reported
    // as not found, while creating a key or setting a value is denied, and the count stays zero.
    for (HKEY root : {HKEY_PERFORMANCE_DATA, HKEY_DYN_DATA}) {
        SCOPED_TRACE(reinterpret_cast<ULONG_PTR>(root));
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, u"New", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(ProbeKey(root, u"New"), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(SetDword(root, u"Value", 1), ERROR_ACCESS_DENIED);
        EXPECT_EQ(SubKeyCount(root), 0u);
    }
}

TEST_F(RegistryTest, PredefinedKeysCannotBeDeleted) {
    struct Case {
        HKEY parent;
        const char16_t* path;
    };
    // An empty path names the key of the handle itself, so the first two cases aim at the root
    // directly. The other two reach the keys behind the views by their path in the local machine.
    const Case cases[] = {
        {HKEY_CURRENT_USER, u""},
        {HKEY_CLASSES_ROOT, u""},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes"},
        {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
    };
    // Opening both views first makes their backing keys exist; otherwise the last two cases could
    // end in ERROR_FILE_NOT_FOUND. None of the four keys has sub-keys here, so the denial cannot
    // come from the rule against deleting a key with children.
    ASSERT_EQ(ProbeKey(HKEY_CLASSES_ROOT, u""), ERROR_SUCCESS);
    ASSERT_EQ(ProbeKey(HKEY_CURRENT_CONFIG, u""), ERROR_SUCCESS);
    for (const Case& c : cases) {
        EXPECT_EQ(RegDeleteKeyW(c.parent, c.path), ERROR_ACCESS_DENIED);
        EXPECT_EQ(ProbeKey(c.parent, c.path), ERROR_SUCCESS);
    }
}

// --- Names and paths ---

TEST_F(RegistryTest, KeyNamesMatchBySimpleUpperCaseAndKeepTheirCase) {
    struct Case {
        std::u16string created;
        std::u16string lookedUp;
        bool same;
    };
    const Case cases[] = {
        {u"MixedCase", u"mIXEDcASE", true},
        {u"\u00e4rger", u"\u00c4RGER", true},                                          // ä, Ä
        {u"\u03c3\u03af\u03b3\u03bc\u03b1", u"\u03a3\u038a\u0393\u039c\u0391", true},  // Greek
        {u"\u017f", u"s", true},                // long s upper-cases to S
        {u"stra\u00dfe", u"STRASSE", false},    // ß has no simple upper case
        {u"k", u"\u212a", false},               // the Kelvin sign is upper case already
        {u"\U00010428", u"\U00010400", false},  // surrogates compare exactly
    };
    for (const Case& c : cases) {
        // The position in the table identifies the case, as the names themselves are not plain
        // ASCII. This works only while c is a reference into the array and not a copy.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // The cases share the name "Parent", so each starts from an empty tree. The reset also
        // invalidates the handles of the case before.
        host::ResetRegistry();
        HKEY parent = CreateKey(HKEY_CURRENT_USER, u"Parent");
        CreateKey(parent, c.created);
        EXPECT_EQ(ProbeKey(parent, c.lookedUp), c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        DWORD disposition = 0;
        HKEY again = nullptr;
        // Creating under the second spelling tells again whether the two names are one. With
        // U+017F and "s" both fold to S, so the existing key is opened; with "k" and the Kelvin
        // sign a second key is made.
        ASSERT_EQ(RegCreateKeyExW(parent, c.lookedUp.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                                  &again, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, c.same ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY);
        // A match leaves one key, listed under the spelling it was created with and not the one
        // used later. Without a match both spellings are listed. Sets are compared because the
        // order of the names is tested elsewhere.
        std::set<std::u16string> expected{c.created};
        if (!c.same) {
            expected.insert(c.lookedUp);
        }
        const std::vector<std::u16string> names = SubKeyNames(parent);
        EXPECT_EQ(std::set<std::u16string>(names.begin(), names.end()), expected);
    }
}

TEST_F(RegistryTest, PathsSplitAtBackslashes) {
    struct Case {
        std::u16string path;
        LONG result;
    };
    // The limit of 255 units holds for each component, not for the path: the last case fails on
    // its middle component although "A" and "B" are fine.
    const Case cases[] = {
        {u"A\\B\\C", ERROR_SUCCESS},
        {u"A\\B\\C\\", ERROR_SUCCESS},  // one trailing backslash is allowed
        {u"\\A", ERROR_BAD_PATHNAME},
        {u"\\", ERROR_BAD_PATHNAME},
        {u"A\\\\B", ERROR_BAD_PATHNAME},
        {u"A\\B\\\\", ERROR_BAD_PATHNAME},
        {std::u16string(255, u'n'), ERROR_SUCCESS},
        {std::u16string(256, u'n'), ERROR_INVALID_PARAMETER},
        {u"A\\" + std::u16string(256, u'n') + u"\\B", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        host::ResetRegistry();
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, nullptr, 0, KEY_READ,
                                  nullptr, &key, nullptr),
                  c.result);
        // Opening obeys the same path rules as creating, with the same error. A malformed path is
        // therefore reported as such and not as a missing key.
        EXPECT_EQ(ProbeKey(HKEY_CURRENT_USER, c.path), c.result);
        // Nothing of a refused path is created.
        EXPECT_EQ(SubKeyCount(HKEY_CURRENT_USER), c.result == ERROR_SUCCESS ? 1u : 0u);
    }
    // The last case in the table was refused, so the tree is empty here. Listing A\B proves that
    // the trailing backslash added no nameless key below C.
    CreateKey(HKEY_CURRENT_USER, u"A\\B\\C\\");
    EXPECT_EQ(SubKeyNames(CreateKey(HKEY_CURRENT_USER, u"A\\B")),
              std::vector<std::u16string>{u"C"});
}

TEST_F(RegistryTest, KeysReachAtMost512LevelsBelowTheirRoot) {
    struct Case {
        HKEY root;
        unsigned levels;  // below root
        LONG result;
    };
    // Depth is counted from the real root and not from the key named in the call.
    // HKEY_CLASSES_ROOT stands for SOFTWARE\Classes, so 510 levels below it make 512, the limit,
    // and 511 make 513.
    const Case cases[] = {
        {HKEY_CURRENT_USER, 512, ERROR_SUCCESS},
        {HKEY_CURRENT_USER, 513, ERROR_INVALID_PARAMETER},
        {HKEY_CLASSES_ROOT, 510, ERROR_SUCCESS},  // itself two levels below HKEY_LOCAL_MACHINE
        {HKEY_CLASSES_ROOT, 511, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(c.root, DeepPath(c.levels).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  c.result);
        // A path that is too deep is an invalid parameter for opening as well; it is not searched
        // for and reported missing.
        EXPECT_EQ(ProbeKey(c.root, DeepPath(c.levels)),
                  c.result == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
        // Set only when the creation succeeded, and then key lies at the deepest level allowed.
        // One more component relative to it is refused, so starting from a deep handle does not
        // win extra levels.
        if (key != nullptr) {
            HKEY below = nullptr;
            EXPECT_EQ(RegCreateKeyExW(key, u"k", 0, nullptr, 0, KEY_READ, nullptr, &below, nullptr),
                      ERROR_INVALID_PARAMETER);
        }
    }
}

// --- Rights and refusals ---

TEST_F(RegistryTest, EachOperationNeedsItsRightOnTheHandle) {
    for (const KeyOperation& operation : kKeyOperations) {
        SCOPED_TRACE(operation.name);
        // Builds the target afresh for each run, because the operation before may have deleted or
        // changed what the next one needs. The access is that of the one handle the operation runs
        // on.
        const auto runWith = [&operation](REGSAM access) {
            host::ResetRegistry();
            MakeTarget();
            return operation.run(OpenTarget(access));
        };
        // The needed right alone is enough. For operations that need none the handle is opened
        // with access 0, which shows that even such a handle can open, or delete, a sub-key.
        EXPECT_EQ(runWith(operation.needed), ERROR_SUCCESS);
        if (operation.needed != 0) {
            // The opposite check: every right of KEY_ALL_ACCESS except the needed one. A denial
            // here means that no other right stands in for it.
            EXPECT_EQ(runWith(KEY_ALL_ACCESS & ~operation.needed), ERROR_ACCESS_DENIED);
            // View bits grant nothing.
            EXPECT_EQ(runWith(KEY_WOW64_RES), ERROR_ACCESS_DENIED);
        }
    }
}

TEST_F(RegistryTest, ViewBitsSelectTheOneView) {
    // Created with the 32-bit bit, opened with the 64-bit bit and deleted with the 32-bit bit
    // again. Each call reaches the same key, so the bits are accepted but do not select separate
    // trees.
    HKEY created = CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Viewed", KEY_WOW64_32KEY | KEY_WRITE);
    ASSERT_EQ(SetDword(created, u"Value", 7), ERROR_SUCCESS);
    HKEY opened = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Viewed", 0,
                            KEY_WOW64_64KEY | KEY_QUERY_VALUE, &opened),
              ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(opened), std::vector<std::u16string>{u"Value"});
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Viewed", KEY_WOW64_32KEY, 0),
              ERROR_SUCCESS);
}

TEST_F(RegistryTest, RefusedRightsDenyOpeningCreatingAndDeleting) {
    // KEY_WRITE contains both of these rights and KEY_READ neither, so a key guarded this way can
    // still be opened for reading. Deleting asks the key for DELETE alone, which is why the last
    // case succeeds in spite of this refusal.
    constexpr REGSAM kNoWriting = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
    struct Case {
        const char* what;
        REGSAM refused;
        LONG (*run)();
        LONG result;
    };
    const Case cases[] = {
        {"open for writing", kNoWriting,
         [] {
             HKEY key = nullptr;
             return RegOpenKeyExW(HKEY_CURRENT_USER, u"Guarded", 0, KEY_READ | KEY_WRITE, &key);
         },
         ERROR_ACCESS_DENIED},
        {"open for reading", kNoWriting, [] { return ProbeKey(HKEY_CURRENT_USER, u"Guarded"); },
         ERROR_SUCCESS},
        {"create existing for writing", kNoWriting,
         [] {
             HKEY key = nullptr;
             // The key exists, so this call opens it, and the refusal applies to the requested
             // access just as it does for RegOpenKeyExW.
             return RegCreateKeyExW(HKEY_CURRENT_USER, u"Guarded", 0, nullptr, 0,
                                    KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
         },
         ERROR_ACCESS_DENIED},
        {"create below", kNoWriting,
         [] {
             HKEY key = nullptr;
             // Only KEY_READ is requested for the new key. The denial comes from Guarded, which
             // refuses the creation of sub-keys, and it must come before "New" is made on the way
             // to "Deeper".
             return RegCreateKeyExW(HKEY_CURRENT_USER, u"Guarded\\New\\Deeper", 0, nullptr, 0,
                                    KEY_READ, nullptr, &key, nullptr);
         },
         ERROR_ACCESS_DENIED},
        {"delete", DELETE, [] { return RegDeleteKeyW(HKEY_CURRENT_USER, u"Guarded"); },
         ERROR_ACCESS_DENIED},
        {"delete with a view", DELETE,
         [] { return RegDeleteKeyExW(HKEY_CURRENT_USER, u"Guarded", 0, 0); }, ERROR_ACCESS_DENIED},
        {"open for deleting", DELETE,
         [] {
             HKEY key = nullptr;
             return RegOpenKeyExW(HKEY_CURRENT_USER, u"Guarded", 0, DELETE, &key);
         },
         ERROR_ACCESS_DENIED},
        {"delete when writing is refused", kNoWriting,
         [] { return RegDeleteKeyW(HKEY_CURRENT_USER, u"Guarded"); }, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::ResetRegistry();
        // Has to come before the refusal: CreateKey asks for KEY_ALL_ACCESS, which includes each
        // of the refused rights and would be denied afterwards.
        CreateKey(HKEY_CURRENT_USER, u"Guarded");
        ASSERT_TRUE(host::RefuseKeyAccess(HKEY_CURRENT_USER, u"Guarded", c.refused));
        EXPECT_EQ(c.run(), c.result);
        // The refusal is the key's alone, and a refused call leaves the tree as it was.
        EXPECT_NE(CreateKey(HKEY_CURRENT_USER, u"Other"), nullptr);
        if (c.result != ERROR_SUCCESS) {
            // ProbeKey asks for KEY_READ, which overlaps none of the refusals in the table, so it
            // can tell whether the guarded key has survived.
            EXPECT_EQ(ProbeKey(HKEY_CURRENT_USER, u"Guarded"), ERROR_SUCCESS);
            EXPECT_EQ(ProbeKey(HKEY_CURRENT_USER, u"Guarded\\New"), ERROR_FILE_NOT_FOUND);
        }
    }
}

TEST_F(RegistryTest, RefusalsApplyToKeysCreatedLaterAndThroughViews) {
    // The refusal is tied to a path and neither key on it exists yet. It takes effect when
    // something at that path is created or opened.
    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_CURRENT_USER, u"Later\\Inner", KEY_SET_VALUE));
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Later\\Inner", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_ACCESS_DENIED);
    // The refused call did not leave the intermediate key behind either, so the access to the last
    // key is judged before the first one is made.
    EXPECT_EQ(ProbeKey(HKEY_CURRENT_USER, u"Later"), ERROR_FILE_NOT_FOUND);
    // KEY_READ does not touch the refused right, so this creation succeeds. The other spelling
    // checks that refusals match names in the same way as look-ups do.
    CreateKey(HKEY_CURRENT_USER, u"LATER\\inner", KEY_READ);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Later\\Inner", 0, KEY_SET_VALUE, &key),
              ERROR_ACCESS_DENIED);

    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_CLASSES_ROOT, u"Viewed", DELETE));
    // Asks for reading and writing only, since the default of CreateKey includes DELETE, which has
    // just been refused for this key.
    CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Viewed", KEY_READ | KEY_WRITE);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Viewed"), ERROR_ACCESS_DENIED);
    // Refusing nothing lifts the refusal.
    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Viewed", 0));
    // Refused through the view, lifted through the local machine and deleted through the view
    // again: both paths lead to one refusal on one key.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"Viewed"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, RefusalsOnARootLimitItsPredefinedKey) {
    // A null path names the root itself. As predefined keys need no opening, the refusal has to
    // limit each operation made directly on the root and not just the opening of a handle.
    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_USERS, nullptr, KEY_CREATE_SUB_KEY | KEY_SET_VALUE));
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_USERS, u"New", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetDword(HKEY_USERS, u"Value", 1), ERROR_ACCESS_DENIED);
    // Querying needs none of the refused rights, so the count can still be read; it also shows
    // that the denied creation left nothing.
    EXPECT_EQ(SubKeyCount(HKEY_USERS), 0u);
}

TEST_F(RegistryTest, RefusalsNeedAnOpenRootAndAWellFormedPath) {
    HKEY opened = CreateKey(HKEY_CURRENT_USER, u"Opened");
    // An ordinary open handle serves as the starting point as well as a predefined key does. The
    // refusal then holds for the key itself, and the deletion below meets it by a path from the
    // root.
    ASSERT_TRUE(host::RefuseKeyAccess(opened, u"Key", DELETE));
    CreateKey(HKEY_CURRENT_USER, u"Opened\\Key", KEY_READ);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Opened\\Key"), ERROR_ACCESS_DENIED);
    HKEY deleted = CreateKey(HKEY_CURRENT_USER, u"Deleted");
    // The empty path deletes the key of the handle. The handle stays open but its key is gone,
    // which is a different state from the closed handle below; both are turned down as a starting
    // point.
    ASSERT_EQ(RegDeleteKeyW(deleted, u""), ERROR_SUCCESS);
    HKEY closed = CreateKey(HKEY_CURRENT_USER, u"Closed");
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    EXPECT_FALSE(host::RefuseKeyAccess(nullptr, u"Key", DELETE));
    EXPECT_FALSE(host::RefuseKeyAccess(closed, u"Key", DELETE));
    EXPECT_FALSE(host::RefuseKeyAccess(deleted, u"Key", DELETE));
    EXPECT_FALSE(host::RefuseKeyAccess(HKEY_CURRENT_USER, u"\\Key", DELETE));
}

// --- Opening and creating ---

TEST_F(RegistryTest, OpeningAMissingKeyFails) {
    // A recognizable non-null start value, to show that an ordinary failure sets the result to
    // null. A failure planned with FailRegistryCall differs: it leaves the target alone.
    HKEY key = reinterpret_cast<HKEY>(ULONG_PTR{0x55});
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Missing", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    CreateKey(HKEY_CURRENT_USER, u"Present");
    EXPECT_EQ(ProbeKey(HKEY_CURRENT_USER, u"Present\\Missing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, AnEmptyNameOpensASecondHandleWithTheNewAccess) {
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u""}) {
        SCOPED_TRACE(name == nullptr ? "null" : "empty");
        HKEY reader = CreateKey(HKEY_CURRENT_USER, u"Key", KEY_READ);
        HKEY writer = nullptr;
        // Access is judged for the new handle on its own: a handle limited to KEY_READ can yield
        // one with KEY_SET_VALUE. The reader gains nothing by this, as the denied write through it
        // shows.
        ASSERT_EQ(RegOpenKeyExW(reader, name, 0, KEY_SET_VALUE, &writer), ERROR_SUCCESS);
        EXPECT_NE(writer, reader);
        EXPECT_EQ(SetDword(writer, u"Value", 1), ERROR_SUCCESS);
        EXPECT_EQ(SetDword(reader, u"Value", 1), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegCloseKey(writer), ERROR_SUCCESS);
        // Closing the writer affects neither the reader nor the value, since the two handles
        // merely refer to the same key.
        EXPECT_EQ(ValueNames(reader), std::vector<std::u16string>{u"Value"});
        EXPECT_EQ(RegCloseKey(reader), ERROR_SUCCESS);
    }
}

TEST_F(RegistryTest, CreateReportsWhetherItCreatedTheKey) {
    DWORD disposition = 0;
    HKEY key = nullptr;
    // Creates three keys in one call; the disposition speaks of the last component, here C.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"A\\B\\C", 0, nullptr, 0, KEY_READ, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(ProbeKey(HKEY_CURRENT_USER, u"A\\B"), ERROR_SUCCESS);
    // Overwrites the handle from the first call, which stays open until the reset. Nothing below
    // counts handles, so that does no harm.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"A\\B\\C", 0, nullptr, 0, KEY_READ, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // A exists and D does not: an existing parent is simply used. The null disposition pointer is
    // allowed, unlike a null result pointer.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"A\\D", 0, nullptr, 0, KEY_READ, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(SubKeyCount(CreateKey(HKEY_CURRENT_USER, u"A")), 2u);
}

TEST_F(RegistryTest, ANullResultPointerIsRefused) {
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"New", 0, nullptr, 0, KEY_READ, nullptr, nullptr,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    // The missing result pointer is noticed before any change, so the refused creation leaves no
    // "New" behind.
    EXPECT_EQ(SubKeyCount(HKEY_CURRENT_USER), 0u);
}

// --- Deleting keys ---

TEST_F(RegistryTest, DeletingRefusesKeysWithSubKeysAndMissingKeys) {
    CreateKey(HKEY_CURRENT_USER, u"Parent\\Child");
    // A key with a sub-key is not deleted together with it; the caller has to empty the key first,
    // as the calls below do from the bottom up.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Missing"), ERROR_FILE_NOT_FOUND);
    // Null is an invalid parameter here, whereas an empty name deletes the key of the handle. The
    // two are interchangeable when opening, but not when deleting.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Parent\\CHILD"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyExW(HKEY_CURRENT_USER, u"Parent\\Child", 0, 0), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyExW(HKEY_CURRENT_USER, u"Parent", 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(SubKeyCount(HKEY_CURRENT_USER), 0u);
}

TEST_F(RegistryTest, HandlesOnADeletedKeyOnlyClose) {
    for (const KeyOperation& operation : kKeyOperations) {
        SCOPED_TRACE(operation.name);
        host::ResetRegistry();
        // Both handles are opened before the deletions, one to be orphaned by a deletion through
        // the root and the other by a deletion through itself.
        HKEY doomed = CreateKey(HKEY_CURRENT_USER, u"Doomed");
        HKEY self = CreateKey(HKEY_CURRENT_USER, u"Self");
        ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Doomed"), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteKeyW(self, u""), ERROR_SUCCESS);  // a handle deletes its own key
        // Holds for operations that need no right as well as for the others, and the handles carry
        // full access, so the state of the key decides and not its rights.
        EXPECT_EQ(operation.run(doomed), ERROR_KEY_DELETED);
        EXPECT_EQ(operation.run(self), ERROR_KEY_DELETED);
        // A key created again in its place is a new key.
        CreateKey(HKEY_CURRENT_USER, u"Doomed");
        // A handle belongs to the key it was opened on, not to its path, so creating the name
        // again does not revive it.
        EXPECT_EQ(operation.run(doomed), ERROR_KEY_DELETED);
        EXPECT_EQ(RegCloseKey(doomed), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(self), ERROR_SUCCESS);
        // Only the key created last is left. Had an operation on a dead handle reached the tree, a
        // stray name would be listed or the new key would be missing.
        EXPECT_EQ(SubKeyNames(HKEY_CURRENT_USER), std::vector<std::u16string>{u"Doomed"});
    }
}

// --- Enumerating sub-keys ---

TEST_F(RegistryTest, SubKeysEnumerateInUpperCaseOrder) {
    HKEY parent = CreateKey(HKEY_CURRENT_USER, u"Parent");
    // The folded names are BETA, _UNDER, ALPHA2, ALPHA and GAMMA. A shorter name sorts before a
    // longer one that starts with it, hence Alpha before ALPHA2. Sorting in lower case would put
    // _under first.
    for (const char16_t* name : {u"beta", u"_under", u"ALPHA2", u"Alpha", u"gamma"}) {
        CreateKey(parent, name);
    }
    // '_' sorts after the upper-case letters, and before the lower-case ones.
    EXPECT_EQ(SubKeyNames(parent),
              (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"gamma", u"_under"}));
    WCHAR name[8];
    DWORD units = 8;
    // Index 5 equals the number of sub-keys, the first position past the end.
    EXPECT_EQ(RegEnumKeyExW(parent, 5, name, &units, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

// Runs RegEnumKeyExW or RegEnumValueW on entry 0 of key into name with units in and out.
using NameEnumerator = LONG (*)(HKEY key, LPWSTR name, DWORD* units);

TEST_F(RegistryTest, EnumeratedNamesMustFitWithTheirNul) {
    const std::pair<const char*, NameEnumerator> enumerators[] = {
        {"RegEnumKeyExW",
         [](HKEY key, LPWSTR name, DWORD* units) {
             return RegEnumKeyExW(key, 0, name, units, nullptr, nullptr, nullptr, nullptr);
         }},
        {"RegEnumValueW",
         [](HKEY key, LPWSTR name, DWORD* units) {
             return RegEnumValueW(key, 0, name, units, nullptr, nullptr, nullptr, nullptr);
         }},
    };
    struct Case {
        DWORD capacity;
        LONG result;
        DWORD units;  // after the call
    };
    // The capacity passed in counts the NUL and the length passed back does not: 13 units take the
    // 12-unit name and report 12. When the name does not fit, units keeps what the caller passed,
    // which the case with 0 shows, so the size needed cannot be learned from it.
    const Case cases[] = {
        {13, ERROR_SUCCESS, 12},
        {40, ERROR_SUCCESS, 12},
        {12, ERROR_MORE_DATA, 12},
        {0, ERROR_MORE_DATA, 0},
    };
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Parent");
    CreateKey(key, u"Twelve_Units");
    ASSERT_EQ(SetDword(key, u"Twelve_Units", 1), ERROR_SUCCESS);
    for (const auto& [function, enumerate] : enumerators) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << function << " into " << c.capacity);
            // As long as the largest capacity in the table, and filled with a marker so that a
            // partial copy after ERROR_MORE_DATA would be seen.
            std::u16string buffer(40, u'#');
            DWORD units = c.capacity;
            EXPECT_EQ(enumerate(key, buffer.data(), &units), c.result);
            EXPECT_EQ(units, c.units);
            // Compares 13 units so that the NUL is checked too. The expected text is built with an
            // explicit length because construction from the literal alone would stop at the first
            // NUL.
            EXPECT_EQ(buffer.substr(0, 13), c.result == ERROR_SUCCESS
                                                ? std::u16string(u"Twelve_Units\0", 13)
                                                : std::u16string(13, u'#'));
        }
    }
}

TEST_F(RegistryTest, EveryChangeMovesTheLastWriteTimeOfItsKey) {
    struct Case {
        const char* what;
        LONG (*change)(HKEY key);
    };
    const Case cases[] = {
        {"set a value", [](HKEY key) { return SetDword(key, u"Value", 2); }},
        {"delete a value", [](HKEY key) { return RegDeleteValueW(key, u"Value"); }},
        {"create a sub-key",
         [](HKEY key) {
             HKEY sub = nullptr;
             return RegCreateKeyExW(key, u"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
         }},
        {"delete a sub-key", [](HKEY key) { return RegDeleteKeyW(key, u"Sub"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::ResetRegistry();
        MakeTarget();
        HKEY key = OpenTarget(KEY_ALL_ACCESS);
        const ULONGLONG before = LastWriteTime(key);
        ProbeKey(key, u"Sub");
        // Opening and closing a sub-key changes nothing in its parent, so the time has to stay as
        // it was. Without this check, a time that moved on each call would pass too.
        EXPECT_EQ(LastWriteTime(key), before);
        ASSERT_EQ(c.change(key), ERROR_SUCCESS);
        const ULONGLONG after = LastWriteTime(key);
        // Strictly greater, although the change follows within a moment of the first reading: two
        // changes may not share a time, however coarse the clock is.
        EXPECT_GT(after, before);
        // Enumerating the parent reports the same time.
        WCHAR name[16];
        DWORD units = 16;
        FILETIME enumerated{};
        // Index 0 is Target, the only sub-key of the root after the reset and MakeTarget.
        ASSERT_EQ(RegEnumKeyExW(HKEY_CURRENT_USER, 0, name, &units, nullptr, nullptr, nullptr,
                                &enumerated),
                  ERROR_SUCCESS);
        EXPECT_EQ((ULONGLONG{enumerated.dwHighDateTime} << 32) | enumerated.dwLowDateTime, after);
    }
}

// --- Values ---

TEST_F(RegistryTest, SettingAValueReplacesItWholeInItsPlace) {
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    const std::u16string text = u"some text";
    for (const char16_t* name : {u"b", u"Alpha", u"c"}) {
        // The size is in bytes and includes the NUL: nine units and the NUL make 20 bytes.
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
    }
    // Another spelling of Alpha, with another type and a shorter size. The checks below expect the
    // type, the size and the data to be new, but the name and the position to be those of the
    // first creation.
    ASSERT_EQ(SetDword(key, u"ALPHA", 0x01020304), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"b", u"Alpha", u"c"}));
    DWORD type = 0;
    BYTE data[64] = {};
    DWORD bytes = sizeof data;
    ASSERT_EQ(RegQueryValueExW(key, u"alpha", nullptr, &type, data, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(bytes, 4u);
    // The low byte of 0x01020304 comes first, as the value was written from little-endian memory.
    EXPECT_EQ(data[0], 0x04);
    // A null pointer goes with a size of zero and makes an empty value; the same pointer with a
    // size of 1 is refused further down.
    ASSERT_EQ(RegSetValueExW(key, u"c", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    // Restored because the query before replaced the capacity with 4, the size of the data it
    // returned.
    bytes = sizeof data;
    ASSERT_EQ(RegQueryValueExW(key, u"c", nullptr, &type, data, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(RegSetValueExW(key, u"c", 0, REG_BINARY, nullptr, 1), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, ANullOrEmptyValueNameIsTheDefaultValue) {
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    ASSERT_EQ(SetDword(key, nullptr, 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"", 2), ERROR_SUCCESS);
    // Both calls wrote to one value, which is listed once with an empty name and holds the 2
    // written last.
    EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u""});
    DWORD value = 0;
    DWORD bytes = sizeof value;
    ASSERT_EQ(
        RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &bytes),
        ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(RegDeleteValueW(key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u""), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeletingAValueKeepsTheOrderOfTheOthers) {
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    for (const char16_t* name : {u"one", u"two", u"three"}) {
        ASSERT_EQ(SetDword(key, name, 1), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegDeleteValueW(key, u"TWO"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"two"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"one", u"three"}));
    // With each output null the call merely asks whether the value exists; a missing value is
    // reported all the same.
    EXPECT_EQ(RegQueryValueExW(key, u"two", nullptr, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
}

// Data of size bytes, numbered from seed.
std::vector<BYTE> NumberedBytes(std::size_t size, unsigned seed) {
    std::vector<BYTE> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The cast keeps the low eight bits, so seed 9 starts at 279 - 256 = 23. Neighbouring
        // seeds start 31 apart, so bytes left over from the previous step would not match.
        bytes[i] = static_cast<BYTE>(seed * 31 + i);
    }
    return bytes;
}

TEST_F(RegistryTest, ALoneValueOfAnySizeKeepsItsNameAndDataAsItChangesAndGainsAnother) {
    // Names and data from nothing to more than a small value holds, then back.
    const std::u16string names[] = {u"", u"v", u"Value"};
    // The sizes rise one byte at a time from 14 to 17, jump up to 1000 and back down, and pass
    // through zero twice, so that the value grows, shrinks and empties in place.
    const std::size_t sizes[] = {0, 4, 6, 14, 15, 16, 17, 40, 12, 2, 1000, 0, 8};
    for (const std::u16string& name : names) {
        SCOPED_TRACE(testing::Message() << "name of " << name.size() << " units");
        host::ResetRegistry();
        HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
        std::u16string upper = name;
        for (char16_t& unit : upper) {
            // Plain ASCII folding is enough, as the names in the table hold only ASCII letters.
            // For the empty name both spellings are the same.
            unit = unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
        }
        for (unsigned step = 0; step < std::size(sizes); ++step) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            const std::vector<BYTE> data = NumberedBytes(sizes[step], step);
            // Every other change names the value in upper case; it keeps the case it was made
            // with.
            const std::u16string& written = step % 2 == 0 ? name : upper;
            // The type changes with each step as well, from 3 up to 15, so a type left over from
            // the previous write is noticed. It is stored as given, whether or not it is one of
            // the known types.
            ASSERT_EQ(RegSetValueExW(key, written.c_str(), 0, REG_BINARY + step, data.data(),
                                     static_cast<DWORD>(data.size())),
                      ERROR_SUCCESS);
            WCHAR enumerated[16];
            DWORD units = 16;
            DWORD type = 0;
            // Larger than the longest data in the table, 1000 bytes, and resized to the reported
            // size before the comparison.
            std::vector<BYTE> read(1024);
            DWORD bytes = static_cast<DWORD>(read.size());
            ASSERT_EQ(
                RegEnumValueW(key, 0, enumerated, &units, nullptr, &type, read.data(), &bytes),
                ERROR_SUCCESS);
            EXPECT_EQ(std::u16string(enumerated, units), name);
            EXPECT_EQ(type, REG_BINARY + step);
            read.resize(bytes);
            EXPECT_EQ(read, data);
            // Shows that writing under the upper-case name has not added a second value. At this
            // point units holds the length of the name and not the capacity, which does not
            // matter: an index past the end is reported first.
            EXPECT_EQ(RegEnumValueW(key, 1, enumerated, &units, nullptr, nullptr, nullptr, nullptr),
                      ERROR_NO_MORE_ITEMS);
        }
        // A second value joins the lone one, which keeps its place, name and data.
        ASSERT_EQ(SetDword(key, u"Second", 2), ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{name, u"Second"}));
        // The data of the last step, number 12 with 8 bytes, computed again for comparison. Its
        // first byte is 12 * 31 = 372, less 256, that is 116.
        const std::vector<BYTE> last =
            NumberedBytes(sizes[std::size(sizes) - 1], static_cast<unsigned>(std::size(sizes) - 1));
        std::vector<BYTE> read(1024);
        DWORD bytes = static_cast<DWORD>(read.size());
        ASSERT_EQ(RegQueryValueExW(key, upper.c_str(), nullptr, nullptr, read.data(), &bytes),
                  ERROR_SUCCESS);
        read.resize(bytes);
        EXPECT_EQ(read, last);
        // Removing the lone value leaves none; a new one starts afresh.
        ASSERT_EQ(RegDeleteValueW(key, u"Second"), ERROR_SUCCESS);
        // The order matters: "Second" goes first, so the key passes back through the state with
        // one value before it has none.
        ASSERT_EQ(RegDeleteValueW(key, name.c_str()), ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{});
    }
}

// Reads value "Six" (6 bytes) of key, by RegQueryValueExW or RegEnumValueW.
using ValueReader = LONG (*)(HKEY key, DWORD* type, BYTE* data, DWORD* bytes);

TEST_F(RegistryTest, ValueDataIsReportedWithItsSize) {
    const std::pair<const char*, ValueReader> readers[] = {
        {"RegQueryValueExW",
         [](HKEY key, DWORD* type, BYTE* data, DWORD* bytes) {
             return RegQueryValueExW(key, u"Six", nullptr, type, data, bytes);
         }},
        {"RegEnumValueW",
         [](HKEY key, DWORD* type, BYTE* data, DWORD* bytes) {
             WCHAR name[8];
             DWORD units = 8;
             return RegEnumValueW(key, 0, name, &units, nullptr, type, data, bytes);
         }},
    };
    struct Case {
        bool withData;
        DWORD capacity;
        LONG result;
        bool copied;
    };
    // A null data pointer makes the call a size query and succeeds, while a real buffer of
    // capacity 0 is simply too small. Only the pointer tells the two apart.
    const Case cases[] = {
        {false, 0, ERROR_SUCCESS, false},  // a size query
        {true, 6, ERROR_SUCCESS, true},    {true, 50, ERROR_SUCCESS, true},
        {true, 5, ERROR_MORE_DATA, false}, {true, 0, ERROR_MORE_DATA, false},
    };
    const BYTE six[] = {1, 2, 3, 4, 5, 6};
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    ASSERT_EQ(RegSetValueExW(key, u"Six", 0, REG_BINARY, six, sizeof six), ERROR_SUCCESS);
    for (const auto& [function, read] : readers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << function << " into " << c.capacity);
            // Filled with a marker so that even a partial copy into a buffer that is too small
            // would show.
            std::vector<BYTE> data(50, 0xEE);
            DWORD type = 0;
            DWORD bytes = c.capacity;
            EXPECT_EQ(read(key, &type, c.withData ? data.data() : nullptr, &bytes), c.result);
            EXPECT_EQ(type, REG_BINARY);
            // The full size is reported in each case, also after ERROR_MORE_DATA, so the caller
            // can allocate and try again. Names behave differently: their length is not updated
            // when they do not fit.
            EXPECT_EQ(bytes, 6u);
            EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + 6),
                      c.copied ? std::vector<BYTE>(six, six + 6) : std::vector<BYTE>(6, 0xEE));
        }
        // Each output may be omitted, but a data pointer without a size is refused, since the
        // capacity of the buffer would be unknown.
        EXPECT_EQ(read(key, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        BYTE data[8];
        EXPECT_EQ(read(key, nullptr, data, nullptr), ERROR_INVALID_PARAMETER);
    }
    WCHAR name[8];
    DWORD units = 8;
    EXPECT_EQ(RegEnumValueW(key, 1, name, &units, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, KeyInformationFillsEveryRequestedItem) {
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    CreateKey(key, u"a");
    CreateKey(key, u"LongerName");
    const BYTE five[5] = {};
    ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_BINARY, five, sizeof five), ERROR_SUCCESS);
    // The maxima come from different values: this one has the longest name, 13 units, but only 2
    // bytes, while "v" has the 5 bytes. Taking both from a single value would fail.
    ASSERT_EQ(RegSetValueExW(key, u"LongValueName", 0, REG_BINARY, five, 2), ERROR_SUCCESS);
    WCHAR keyClass[4] = {u'#', u'#', u'#', u'#'};
    DWORD classUnits = 4;
    // Start values that match no expected result, so an item the call forgets to fill is noticed,
    // including those expected to be zero.
    DWORD subKeys = 99, maxSubKey = 99, maxClass = 99, values = 99, maxValueName = 99,
          maxValue = 99, security = 99;
    FILETIME time{};
    ASSERT_EQ(RegQueryInfoKeyW(key, keyClass, &classUnits, nullptr, &subKeys, &maxSubKey, &maxClass,
                               &values, &maxValueName, &maxValue, &security, &time),
              ERROR_SUCCESS);
    EXPECT_EQ(keyClass[0], 0);
    EXPECT_EQ(classUnits, 0u);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSubKey, 10u);
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxValueName, 13u);
    EXPECT_EQ(maxValue, 5u);
    EXPECT_EQ(security, 0u);
    EXPECT_EQ((ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime, LastWriteTime(key));
    DWORD reserved = 0;
    // The reserved pointer has to be null; a non-null one fails the call even when nothing else is
    // asked for.
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, &reserved, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
}

// --- Order under changes ---

// The registry's folding for the units of kNameUnits: ASCII letters, ä, the three sigmas and the
// long s have simple upper cases; ß and the digits do not.
char16_t ModelFold(char16_t unit) {
    if (unit >= u'a' && unit <= u'z') {
        return static_cast<char16_t>(unit - u'a' + u'A');
    }
    switch (unit) {
        case u'\u00e4':
            return u'\u00c4';
        case u'\u03c2':  // final sigma
        case u'\u03c3':
            return u'\u03a3';
        case u'\u017f':  // long s
            return u'S';
        default:
            return unit;
    }
}

std::u16string ModelFold(const std::u16string& name) {
    std::u16string folded = name;
    for (char16_t& unit : folded) {
        // Folds unit by unit with the overload above, so the length never changes. Two spellings
        // are the same name exactly when their folded forms are equal.
        unit = ModelFold(unit);
    }
    return folded;
}

// Units that make many names that are the same registry name in another case.
constexpr char16_t kNameUnits[] = u"aAbB_1s\u017fS\u00e4\u00c4\u03c3\u03c2\u03a3\u00dfz";

// A random name of 1 to longest units.
std::u16string RandomName(std::mt19937& random, std::u16string_view units = kNameUnits,
                          std::size_t longest = 3) {
    // The view excludes the final NUL, so kNameUnits offers 16 units, which fold to nine: A, B, _,
    // 1, S, A with diaeresis, capital sigma, sharp s and Z. Names of up to three units thus make 9
    // + 81 + 729 = 819 different keys, few enough for frequent collisions.
    std::uniform_int_distribution<std::size_t> length(1, longest);
    std::uniform_int_distribution<std::size_t> unit(0, units.size() - 1);
    std::u16string name;
    for (std::size_t i = length(random); i > 0; --i) {
        name += units[unit(random)];
    }
    return name;
}

// The index to read next: one next to the index read last, as enumerations read them, or one
// anywhere, up to one past the last entry.
DWORD NextIndex(std::mt19937& random, DWORD last, std::size_t entries) {
    const DWORD end = static_cast<DWORD>(entries);
    // Seven equally likely draws, two of which step forward, so runs of ascending reads are
    // common. The rest restart at 0, jump to the end, step back, repeat the last index or pick one
    // at random.
    switch (std::uniform_int_distribution<int>(0, 6)(random)) {
        case 0:
            return 0;
        case 1:
            // An empty key would otherwise wrap to the largest DWORD; the step back from index 0
            // below is guarded for the same reason.
            return end == 0 ? 0 : end - 1;
        case 2:
            return last == 0 ? 0 : last - 1;
        case 3:
            return last;
        case 4:
        case 5:
            // Neither this nor the repeated index is limited by the present number of entries, so
            // after deletions the result can lie beyond the end. Callers compare it with the size
            // of their model before using it.
            return last + 1;
        default:
            return std::uniform_int_distribution<DWORD>(0, end)(random);
    }
}

// RegEnumKeyExW at index of key: its name, or nothing with the error.
std::pair<LONG, std::u16string> EnumKeyAt(HKEY key, DWORD index) {
    WCHAR name[256];
    DWORD units = 256;
    const LONG result = RegEnumKeyExW(key, index, name, &units, nullptr, nullptr, nullptr, nullptr);
    // The buffer is read only after success, since a failed call need not have written a name.
    return {result, result == ERROR_SUCCESS ? std::u16string(name, units) : std::u16string()};
}

TEST_F(RegistryTest, SubKeysKeepTheirOrderUnderChangesInAnyOrder) {
    // The sub-keys as the registry should hold them: by folded name, with the case they were
    // created with.
    std::map<std::u16string, std::u16string> model;
    // Walks the map from its start, so index has to be below the size of the model; the caller
    // checks that first.
    const auto at = [&model](DWORD index) {
        auto entry = model.begin();
        std::advance(entry, index);
        return entry->second;
    };
    // A fixed seed, so that with the same standard library a failing step comes back at the same
    // number.
    std::mt19937 random(20240611);
    HKEY parent = CreateKey(HKEY_CURRENT_USER, u"Parent");
    DWORD lastIndex = 0;
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const std::u16string name = RandomName(random);
        // Looked up before the registry is changed, as it decides which result each call below
        // should give. It stays valid for erase because nothing touches the model in between.
        const auto found = model.find(ModelFold(name));
        switch (std::uniform_int_distribution<int>(0, 9)(random)) {
            case 0:
            case 1: {
                HKEY key = nullptr;
                DWORD disposition = 0;
                ASSERT_EQ(RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                                          &key, &disposition),
                          ERROR_SUCCESS);
                EXPECT_EQ(disposition,
                          found == model.end() ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY);
                // Closed at once; otherwise thousands of handles would pile up over the steps and
                // later deletions would leave some of them on dead keys.
                RegCloseKey(key);
                // emplace does nothing when the folded name is present, just as the registry keeps
                // the spelling of an existing key.
                model.emplace(ModelFold(name), name);
                break;
            }
            case 2:
            case 3:
                ASSERT_EQ(RegDeleteKeyW(parent, name.c_str()),
                          found == model.end() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
                if (found != model.end()) {
                    model.erase(found);
                }
                break;
            case 4:
                EXPECT_EQ(ProbeKey(parent, name),
                          found == model.end() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
                break;
            case 5:
                // Delete what index 0 finds, as the engine empties a key.
                for (int i = std::uniform_int_distribution<int>(1, 4)(random); i > 0; --i) {
                    const auto [result, first] = EnumKeyAt(parent, 0);
                    ASSERT_EQ(result, model.empty() ? ERROR_NO_MORE_ITEMS : ERROR_SUCCESS);
                    if (model.empty()) {
                        break;
                    }
                    ASSERT_EQ(first, model.begin()->second);
                    ASSERT_EQ(RegDeleteKeyW(parent, first.c_str()), ERROR_SUCCESS);
                    model.erase(model.begin());
                }
                break;
            default: {
                // lastIndex survives from step to step while creations and deletions happen in
                // between. A position remembered by the registry from the last read must therefore
                // still be right after the tree has changed.
                lastIndex = NextIndex(random, lastIndex, model.size());
                const auto [result, enumerated] = EnumKeyAt(parent, lastIndex);
                if (lastIndex < model.size()) {
                    ASSERT_EQ(result, ERROR_SUCCESS) << "index " << lastIndex;
                    ASSERT_EQ(enumerated, at(lastIndex)) << "index " << lastIndex;
                } else {
                    ASSERT_EQ(result, ERROR_NO_MORE_ITEMS) << "index " << lastIndex;
                }
                break;
            }
        }
        // The complete listing costs much more than one step, so it is compared once in a thousand
        // steps, beginning with step 0.
        if (step % 1000 == 0) {
            std::vector<std::u16string> expected;
            std::size_t longest = 0;
            for (const auto& [folded, stored] : model) {
                expected.push_back(stored);
                longest = std::max(longest, stored.size());
            }
            ASSERT_EQ(SubKeyNames(parent), expected);
            DWORD subKeys = 0;
            DWORD maxSubKey = 0;
            ASSERT_EQ(RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subKeys, &maxSubKey,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(subKeys, model.size());
            // The longest name present now, not the longest there has ever been: the maximum has
            // to shrink again after deletions.
            EXPECT_EQ(maxSubKey, longest);
        }
    }
}

// Makes random changes to the values of a key, with names of 1 to longest of units, and checks
// every answer against a model of what the key should hold.
void CheckValuesAgainstModel(unsigned seed, std::u16string_view units, std::size_t longest) {
    // The values as the registry should hold them, in creation order: name as created, data.
    std::vector<std::pair<std::u16string, DWORD>> model;
    const auto find = [&model](const std::u16string& name) {
        return std::find_if(model.begin(), model.end(), [&name](const auto& value) {
            return ModelFold(value.first) == ModelFold(name);
        });
    };
    std::mt19937 random(seed);
    // The function is called more than once within a test, so it cannot rely on the fixture for an
    // empty start.
    host::ResetRegistry();
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    DWORD lastIndex = 0;
    for (DWORD step = 0; step < 20000; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const std::u16string name = RandomName(random, units, longest);
        const auto found = find(name);
        switch (std::uniform_int_distribution<int>(0, 9)(random)) {
            case 0:
            case 1:
                // The step number serves as the data, so each write differs and a lost or
                // misplaced one shows up in a later read.
                ASSERT_EQ(SetDword(key, name.c_str(), step), ERROR_SUCCESS);
                if (found == model.end()) {
                    model.emplace_back(name, step);
                } else {
                    // Only the data changes; the spelling and the position remain those of the
                    // creation. A value that is deleted and set again goes to the end instead,
                    // through the branch above.
                    found->second = step;
                }
                break;
            case 2:
            case 3:
                ASSERT_EQ(RegDeleteValueW(key, name.c_str()),
                          found == model.end() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
                if (found != model.end()) {
                    // Moves the later entries down by one, which is what the indexes of the
                    // registry should do as well.
                    model.erase(found);
                }
                break;
            case 4: {
                DWORD data = 0;
                DWORD bytes = sizeof data;
                ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                                           reinterpret_cast<BYTE*>(&data), &bytes),
                          found == model.end() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
                if (found != model.end()) {
                    EXPECT_EQ(data, found->second);
                }
                break;
            }
            default: {
                lastIndex = NextIndex(random, lastIndex, model.size());
                WCHAR enumerated[8];
                // Hides the parameter of the same name inside this case only; the alphabet is used
                // above, where the name is drawn. Eight units are plenty for names of up to three.
                DWORD units = 8;
                DWORD data = 0;
                DWORD bytes = sizeof data;
                const LONG result = RegEnumValueW(key, lastIndex, enumerated, &units, nullptr,
                                                  nullptr, reinterpret_cast<BYTE*>(&data), &bytes);
                if (lastIndex < model.size()) {
                    ASSERT_EQ(result, ERROR_SUCCESS) << "index " << lastIndex;
                    ASSERT_EQ(std::u16string(enumerated, units), model[lastIndex].first)
                        << "index " << lastIndex;
                    ASSERT_EQ(data, model[lastIndex].second) << "index " << lastIndex;
                } else {
                    ASSERT_EQ(result, ERROR_NO_MORE_ITEMS) << "index " << lastIndex;
                }
                break;
            }
        }
        if (step % 1000 == 0) {
            std::vector<std::u16string> expected;
            std::size_t longest = 0;
            for (const auto& [stored, data] : model) {
                expected.push_back(stored);
                longest = std::max(longest, stored.size());
            }
            ASSERT_EQ(ValueNames(key), expected);
            DWORD values = 0;
            DWORD maxValueName = 0;
            DWORD maxValue = 0;
            ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &values, &maxValueName, &maxValue, nullptr, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(values, model.size());
            EXPECT_EQ(maxValueName, longest);
            // Each value written here has four bytes, so the maximum is 4 as soon as there is one
            // value and 0 without any.
            EXPECT_EQ(maxValue, model.empty() ? 0u : sizeof(DWORD));
        }
    }
}

// Two runs with very different populations. The units of the second fold to A and B, so names of
// up to two units give 2 + 4 = 6 different values, and the key keeps filling up and emptying at a
// small size. A fatal failure in the first run ends that run, not the test.
TEST_F(RegistryTest, ValuesKeepTheirCreationOrderUnderChangesInAnyOrder) {
    // Names enough for many values.
    CheckValuesAgainstModel(7, kNameUnits, 3);
    // Names for no more than six values, which a key keeps as a few.
    CheckValuesAgainstModel(8, u"aAbB", 2);
}

TEST_F(RegistryTest, DeletingOneOfAFewValuesKeepsTheOrderOfTheOthers) {
    // Created against their alphabetical order, so a deletion that left the values sorted by name
    // would be noticed. Each position from first to last is deleted once.
    const std::vector<std::u16string> names{u"e", u"d", u"c", u"b", u"a"};
    for (std::size_t victim = 0; victim < names.size(); ++victim) {
        SCOPED_TRACE(victim);
        host::ResetRegistry();
        HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
        for (const std::u16string& name : names) {
            ASSERT_EQ(SetDword(key, name.c_str(), 1), ERROR_SUCCESS);
        }
        ASSERT_EQ(RegDeleteValueW(key, names[victim].c_str()), ERROR_SUCCESS);
        std::vector<std::u16string> expected = names;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(victim));
        EXPECT_EQ(ValueNames(key), expected);
    }
}

// The name of sub-key or value number i of the large tests: all sort as their numbers do.
std::u16string NumberedName(int i) {
    std::u16string name = u"Entry";
    for (int digit = 100000; digit > 0; digit /= 10) {
        // Takes the digits from the left with leading zeros: 42 becomes Entry000042. The fixed
        // width makes the order of the names that of the numbers, for numbers from 0 to 999999; a
        // larger one would lose its leading digits.
        name += static_cast<char16_t>(u'0' + i / digit % 10);
    }
    return name;
}

TEST_F(RegistryTest, ManySubKeysEnumerateInOrderWhicheverOrderTheyCameIn) {
    constexpr int kKeys = 20000;
    HKEY parent = CreateKey(HKEY_CURRENT_USER, u"Parent");
    // Created from the last name to the first, and every other one again in upper case.
    for (int i = kKeys - 1; i >= 0; --i) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(parent, NumberedName(i).c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    for (int i = 0; i < kKeys; i += 2) {
        std::u16string upper = NumberedName(i);
        // Changes the second letter only, giving ENtry and the number, which is enough to make the
        // spelling differ from the stored one.
        upper[1] = u'N';
        EXPECT_EQ(ProbeKey(parent, upper), ERROR_SUCCESS);
    }
    const std::vector<std::u16string> names = SubKeyNames(parent);
    // Fatal, because the loop below indexes names up to kKeys.
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_EQ(names[i], NumberedName(i));
    }
    // Read downwards, deleting the key after every third one read.
    int left = kKeys;
    for (int i = kKeys - 1; i >= 0; --i) {
        ASSERT_EQ(EnumKeyAt(parent, static_cast<DWORD>(i)).second, NumberedName(i));
        // The deleted key lies just above the one being read and was read already, so the lower
        // indexes do not shift and i still finds number i. With 20000 keys the multiples of three
        // from 0 to 19998 delete 6667, leaving 13333.
        if (i % 3 == 0 && i + 1 < kKeys) {
            ASSERT_EQ(RegDeleteKeyW(parent, NumberedName(i + 1).c_str()), ERROR_SUCCESS);
            --left;
        }
    }
    // Empty it as the engine does: always delete what index 0 finds.
    int deleted = 0;
    for (;;) {
        const auto [result, first] = EnumKeyAt(parent, 0);
        if (result != ERROR_SUCCESS) {
            EXPECT_EQ(result, ERROR_NO_MORE_ITEMS);
            break;
        }
        // Fatal on purpose: if the deletion failed, index 0 would keep finding the same key and
        // the loop would not end.
        ASSERT_EQ(RegDeleteKeyW(parent, first.c_str()), ERROR_SUCCESS);
        ++deleted;
    }
    EXPECT_EQ(deleted, left);
    EXPECT_EQ(SubKeyCount(parent), 0u);
}

TEST_F(RegistryTest, ManyValuesEnumerateInCreationOrderThroughDeletions) {
    constexpr int kValues = 20000;
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    // Created in an order other than that of their names.
    std::vector<std::u16string> created;
    for (int i = 0; i < kValues; ++i) {
        // Alternates between the two ends: 0, 19999, 1, 19998 and so on until 9999 and 10000. Each
        // number occurs once, and neither ascending nor descending order of names matches.
        created.push_back(NumberedName(i % 2 == 0 ? i / 2 : kValues - 1 - i / 2));
        ASSERT_EQ(SetDword(key, created.back().c_str(), i), ERROR_SUCCESS);
    }
    EXPECT_EQ(ValueNames(key), created);
    // Delete from the front by what index 0 finds, then the rest from the back by name.
    for (int i = 0; i < kValues / 2; ++i) {
        WCHAR name[16];
        DWORD units = 16;
        ASSERT_EQ(RegEnumValueW(key, 0, name, &units, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        // Index 0 has to be the oldest value left, so each deletion at the front must move the
        // following values down by one.
        ASSERT_EQ(std::u16string(name, units), created[i]);
        ASSERT_EQ(RegDeleteValueW(key, name), ERROR_SUCCESS);
    }
    EXPECT_EQ(ValueNames(key),
              std::vector<std::u16string>(created.begin() + kValues / 2, created.end()));
    for (int i = kValues - 1; i >= kValues / 2; --i) {
        ASSERT_EQ(RegDeleteValueW(key, created[i].c_str()), ERROR_SUCCESS);
    }
    EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{});
}

TEST_F(RegistryTest, ValuesKeepTheirPlacesAsAKeyGainsAndLosesMany) {
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    std::vector<std::u16string> names;
    const auto read = [key](const std::u16string& name) {
        DWORD data = 0;
        DWORD bytes = sizeof data;
        EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(&data), &bytes),
                  ERROR_SUCCESS);
        return data;
    };
    // The second round starts with the three values left by the first, so it grows the key from a
    // few leftovers instead of from nothing.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Names created against their order, one value at a time up to many.
        for (int i = 0; i < 40; ++i) {
            // Counts down within a round: 39 to 0 in the first, 1039 to 1000 in the second. The
            // order of creation is thus the reverse of the order of names.
            const std::u16string name = NumberedName(1000 * round + 39 - i);
            ASSERT_EQ(SetDword(key, name.c_str(), i), ERROR_SUCCESS);
            names.push_back(name);
            // Compared after each single addition, so that a change in how the values are held is
            // caught at the very size where it happens.
            ASSERT_EQ(ValueNames(key), names);
        }
        // Setting the first and the last again, through names in another case, keeps their
        // places and their names.
        for (const std::u16string& name : {names.front(), names.back()}) {
            std::u16string upper = name;
            upper[1] = u'N';
            ASSERT_EQ(SetDword(key, upper.c_str(), 1234), ERROR_SUCCESS);
            EXPECT_EQ(read(name), 1234u);
        }
        ASSERT_EQ(ValueNames(key), names);
        // Back down to a few, from both ends and the middle.
        while (names.size() > 3) {
            // The remainder of the size picks the end: 40 leaves 1 and removes the last, 39 leaves
            // 0 and removes the first, 38 leaves 2 and removes position 19. So deletions at both
            // ends and in the middle alternate down to three values.
            const std::size_t victim = names.size() % 3 == 0   ? 0
                                       : names.size() % 3 == 1 ? names.size() - 1
                                                               : names.size() / 2;
            ASSERT_EQ(RegDeleteValueW(key, names[victim].c_str()), ERROR_SUCCESS);
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(victim));
            ASSERT_EQ(ValueNames(key), names);
        }
    }
}

TEST_F(RegistryTest, TheKeysBehindAViewCannotBeDeletedBeforeTheViewIsUsed) {
    // Made through HKEY_LOCAL_MACHINE, in another case, before HKEY_CLASSES_ROOT is first used.
    CreateKey(HKEY_LOCAL_MACHINE, u"software\\CLASSES");
    // The view has not been used yet, and the key has no sub-keys, so its path alone protects it,
    // whatever the case of the letters.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Classes"), ERROR_ACCESS_DENIED);
    CreateKey(HKEY_CLASSES_ROOT, u"ThroughView");
    // The view adopts the key that exists already. A second key made for the view would leave this
    // list empty.
    EXPECT_EQ(SubKeyNames(CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\classes")),
              std::vector<std::u16string>{u"ThroughView"});
    // A key of the same name elsewhere is an ordinary key.
    CreateKey(HKEY_CURRENT_USER, u"SOFTWARE\\Classes");
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"SOFTWARE\\Classes"), ERROR_SUCCESS);
    // The protected path counts from the root of the local machine; the same two names further
    // down are not special.
    CreateKey(HKEY_LOCAL_MACHINE, u"Other\\SOFTWARE\\Classes");
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Other\\SOFTWARE\\Classes"), ERROR_SUCCESS);
}

// --- Handles and threads ---

TEST_F(RegistryTest, NullUnknownAndClosedHandlesAreInvalid) {
    HKEY closed = CreateKey(HKEY_CURRENT_USER, u"Target");
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    // Creates the same path again, so that a valid key with "Sub" and "Value" exists. The failures
    // below are then due to the handles and not to missing keys.
    MakeTarget();
    // The predefined keys are sign-extended 32-bit numbers, so on a 64-bit platform 0x80000001
    // without the extension is a different value from HKEY_CURRENT_USER and has to be refused.
    const HKEY handles[] = {
        nullptr, closed, reinterpret_cast<HKEY>(ULONG_PTR{0x12345678}),
        reinterpret_cast<HKEY>(ULONG_PTR{0x80000001}),  // not sign-extended
    };
    for (HKEY handle : handles) {
        SCOPED_TRACE(reinterpret_cast<ULONG_PTR>(handle));
        for (const KeyOperation& operation : kKeyOperations) {
            SCOPED_TRACE(operation.name);
            EXPECT_EQ(operation.run(handle), ERROR_INVALID_HANDLE);
        }
        EXPECT_EQ(RegCloseKey(handle), ERROR_INVALID_HANDLE);
    }
}

TEST_F(RegistryTest, HandleValuesAreNeverReused) {
    std::set<HKEY> seen;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 100; ++i) {
            HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
            // insert reports false for a value seen before. The set is kept across the reset, so a
            // counter that started over there would be noticed in the second round.
            EXPECT_TRUE(seen.insert(key).second);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        }
        host::ResetRegistry();
    }
    for (HKEY key : seen) {
        // All of them were closed, and two resets have followed, yet none of the values has come
        // to stand for a key again.
        EXPECT_EQ(ProbeKey(key, u""), ERROR_INVALID_HANDLE);
    }
}

TEST_F(RegistryTest, HandlesClosedInAnyOrderLeaveTheOthersOpen) {
    constexpr int kHandles = 3000;
    CreateKey(HKEY_CURRENT_USER, u"Key");
    // Drops the handle opened just before, so the count starts from zero, while the values handed
    // out next are not the first ones, since values are not reused.
    host::ResetRegistry();
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    std::vector<HKEY> open{key};
    for (int i = 1; i < kHandles; ++i) {
        HKEY handle = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Key", 0, KEY_READ, &handle), ERROR_SUCCESS);
        open.push_back(handle);
    }
    std::vector<HKEY> closed;
    std::mt19937 random(3);
    // Shuffled with a fixed seed; taking handles from the back of the vector then closes them in
    // an order unrelated to the order of opening.
    std::shuffle(open.begin(), open.end(), random);
    while (!open.empty()) {
        // Close a run of handles, then check all of them.
        for (int i = std::uniform_int_distribution<int>(1, 200)(random); i > 0 && !open.empty();
             --i) {
            ASSERT_EQ(RegCloseKey(open.back()), ERROR_SUCCESS);
            closed.push_back(open.back());
            open.pop_back();
        }
        // Fatal checks, since each round goes over the open and the closed handles in full and one
        // fault would repeat thousands of times.
        ASSERT_EQ(host::OpenKeyHandleCount(), open.size());
        for (HKEY handle : open) {
            ASSERT_EQ(SubKeyCount(handle), 0u);
        }
        for (HKEY handle : closed) {
            // A second close has to fail in each later round too, so the value must not have been
            // passed on to a handle that is still open.
            ASSERT_EQ(RegCloseKey(handle), ERROR_INVALID_HANDLE);
        }
    }
}

TEST_F(RegistryTest, ThreadsShareOneConsistentRegistry) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread works below its own key, ThreadA to ThreadH, but they all create it
            // under the shared root, where their changes meet.
            const std::u16string base = u"Thread" + std::u16string(1, u'A' + t);
            for (int i = 0; i < kKeys; ++i) {
                HKEY key = nullptr;
                // The last digit comes first: 37 gives Key73. The hundred names are distinct and
                // are not created in sorted order.
                const std::u16string path = base + u"\\Key" + std::u16string(1, u'0' + i % 10) +
                                            std::u16string(1, u'0' + i / 10);
                // No expectation inside the threads: a call that fails merely leaves a key or a
                // close missing, which the counts after the join reveal.
                if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) == ERROR_SUCCESS) {
                    SetDword(key, u"Value", i);
                    RegCloseKey(key);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(SubKeyCount(HKEY_CURRENT_USER), static_cast<DWORD>(kThreads));
    for (const std::u16string& name : SubKeyNames(HKEY_CURRENT_USER)) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(SubKeyCount(key), static_cast<DWORD>(kKeys));
    }
    // Each creation is followed by one close, 8 * 100 = 800 in all. The loop above opens keys
    // without closing them, and ProbeKey must not be used in this test, since its closes would be
    // counted too.
    EXPECT_EQ(host::RegistryCallCount(RegistryCall::CloseKey),
              static_cast<unsigned>(kThreads * kKeys));
}

// --- Module look-up ---

TEST(ModuleTest, TheRegistryModuleIsFoundByItsFileName) {
    const HMODULE advapi = GetModuleHandleW(u"Advapi32.dll");
    ASSERT_NE(advapi, nullptr);
    // The case of the letters does not matter and the extension may be left out.
    for (const char16_t* name : {u"ADVAPI32.DLL", u"advapi32", u"aDvApI32.dLl"}) {
        EXPECT_EQ(GetModuleHandleW(name), advapi);
    }
    // Near misses: the name has to match as a whole, with the extension ".dll" removed at most
    // once. Null finds nothing here, though on Windows it stands for the program's own module.
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"", u"kernel32.dll",
                                 u"advapi32.dl", u"advapi32.dll.dll", u"advapi", u".dll"}) {
        // Cleared before each call, so that the error read afterwards cannot be left over from the
        // case before.
        SetLastError(0);
        EXPECT_EQ(GetModuleHandleW(name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
}

TEST_F(RegistryTest, TheRegistryModuleExportsTheRegistryFunctions) {
    const HMODULE advapi = GetModuleHandleW(u"advapi32.dll");
    using DeleteKeyEx = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);
    const FARPROC proc = GetProcAddress(advapi, "RegDeleteKeyExW");
    ASSERT_NE(proc, nullptr);
    // Going through void (*)() changes nothing at run time; it is the customary step for
    // converting between unrelated function pointer types. The type used for the call has to match
    // the real signature.
    const auto deleteKeyEx = reinterpret_cast<DeleteKeyEx>(reinterpret_cast<void (*)()>(proc));
    // The look-up gives the very function the program is linked with, so calls by either route
    // work on the same registry, as the deletion below confirms.
    EXPECT_EQ(deleteKeyEx, &RegDeleteKeyExW);
    CreateKey(HKEY_CURRENT_USER, u"Key");
    EXPECT_EQ(deleteKeyEx(HKEY_CURRENT_USER, u"Key", 0, 0), ERROR_SUCCESS);
    EXPECT_NE(GetProcAddress(advapi, "RegDeleteKeyW"), nullptr);

    struct Case {
        HMODULE module;
        const char* procName;
        LONG error;
    };
    // On Windows a name pointer with a value below 0x10000 is an ordinal and must not be read as
    // text, which the third case checks. The module is judged before the name: an unknown one
    // gives ERROR_MOD_NOT_FOUND even for a name that exists.
    const Case cases[] = {
        {advapi, "RegDeleteKeyExw", ERROR_PROC_NOT_FOUND},  // export names keep their case
        {advapi, "CreateFileW", ERROR_PROC_NOT_FOUND},
        {advapi, reinterpret_cast<LPCSTR>(ULONG_PTR{1}), ERROR_PROC_NOT_FOUND},  // an ordinal
        {nullptr, "RegDeleteKeyExW", ERROR_MOD_NOT_FOUND},
        {reinterpret_cast<HMODULE>(ULONG_PTR{0x4000}), "RegDeleteKeyExW", ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(c.module, c.procName), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    }
}

TEST_F(RegistryTest, AHiddenExportIsMissingUntilShownOrReset) {
    const HMODULE advapi = GetModuleHandleW(u"Advapi32.dll");
    host::HideRegistryExport("RegDeleteKeyExW", true);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(advapi, "RegDeleteKeyExW"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // Hiding works on one name at a time; the other exports stay visible.
    EXPECT_NE(GetProcAddress(advapi, "RegDeleteKeyW"), nullptr);
    host::HideRegistryExport("RegDeleteKeyExW", false);
    EXPECT_NE(GetProcAddress(advapi, "RegDeleteKeyExW"), nullptr);
    host::HideRegistryExport("RegDeleteKeyExW", true);
    host::ResetRegistry();
    EXPECT_NE(GetProcAddress(advapi, "RegDeleteKeyExW"), nullptr);
}

// --- Test controls ---

TEST_F(RegistryTest, TheNthCallOfEachFunctionCanBeMadeToFail) {
    struct Case {
        RegistryCall function;
        // Each lambda has to call the function under test exactly once, because the plan and the
        // count go by calls. Preparation and clean-up therefore use other functions, and it has to
        // work even when the failed call left "Doomed" in place.
        LONG (*call)(HKEY target);  // succeeds on MakeTarget's key, again and again
    };
    const Case cases[] = {
        {RegistryCall::OpenKeyEx,
         [](HKEY key) {
             HKEY sub = nullptr;
             return RegOpenKeyExW(key, u"Sub", 0, KEY_READ, &sub);
         }},
        {RegistryCall::CreateKeyEx,
         [](HKEY key) {
             HKEY sub = nullptr;
             return RegCreateKeyExW(key, u"Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
         }},
        {RegistryCall::CloseKey, [](HKEY key) { return RegCloseKey(CreateKey(key, u"Sub")); }},
        {RegistryCall::SetValueEx, [](HKEY key) { return SetDword(key, u"Value", 2); }},
        {RegistryCall::QueryValueEx,
         [](HKEY key) {
             return RegQueryValueExW(key, u"Value", nullptr, nullptr, nullptr, nullptr);
         }},
        {RegistryCall::DeleteValue,
         [](HKEY key) {
             SetDword(key, u"Doomed", 1);
             return RegDeleteValueW(key, u"Doomed");
         }},
        {RegistryCall::DeleteKey,
         [](HKEY key) {
             CreateKey(key, u"Doomed");
             return RegDeleteKeyW(key, u"Doomed");
         }},
        {RegistryCall::DeleteKeyEx,
         [](HKEY key) {
             CreateKey(key, u"Doomed");
             return RegDeleteKeyExW(key, u"Doomed", 0, 0);
         }},
        {RegistryCall::EnumKeyEx,
         [](HKEY key) {
             WCHAR name[16];
             DWORD units = 16;
             return RegEnumKeyExW(key, 0, name, &units, nullptr, nullptr, nullptr, nullptr);
         }},
        {RegistryCall::EnumValue,
         [](HKEY key) {
             WCHAR name[16];
             DWORD units = 16;
             return RegEnumValueW(key, 0, name, &units, nullptr, nullptr, nullptr, nullptr);
         }},
        {RegistryCall::QueryInfoKey,
         [](HKEY key) {
             return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.function));
        host::ResetRegistry();
        MakeTarget();
        HKEY target = OpenTarget(KEY_ALL_ACCESS);
        // MakeTarget and OpenTarget have already made calls of their own, so the count is compared
        // with this starting point.
        const unsigned before = host::RegistryCallCount(c.function);
        // Counts calls from the moment of planning, not from the reset: 3 means the third call
        // after this line.
        host::FailRegistryCall(c.function, 3, ERROR_OUTOFMEMORY);
        host::FailRegistryCall(c.function, 2, 4321);  // replaces the plan above
        EXPECT_EQ(c.call(target), ERROR_SUCCESS);
        EXPECT_EQ(c.call(target), 4321);
        // The plan is used up by the second call. Success here also proves that the replaced plan
        // for the third call is gone.
        EXPECT_EQ(c.call(target), ERROR_SUCCESS);
        EXPECT_EQ(c.call(target), ERROR_SUCCESS);
        // The call that was made to fail is counted like the three that succeeded.
        EXPECT_EQ(host::RegistryCallCount(c.function), before + 4);
    }
}

TEST_F(RegistryTest, AFailedCallDoesNothing) {
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    // Marks both outputs with recognizable values, as a planned failure must leave them alone,
    // whereas an ordinary failed open sets its result to null.
    HKEY untouched = reinterpret_cast<HKEY>(ULONG_PTR{0x55});
    DWORD disposition = 77;
    host::FailRegistryCall(RegistryCall::CreateKeyEx, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(
        RegCreateKeyExW(key, u"New", 0, nullptr, 0, KEY_READ, nullptr, &untouched, &disposition),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(untouched, reinterpret_cast<HKEY>(ULONG_PTR{0x55}));
    EXPECT_EQ(disposition, 77u);
    EXPECT_EQ(SubKeyCount(key), 0u);

    host::FailRegistryCall(RegistryCall::DeleteKey, 1, ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Key"), ERROR_INVALID_HANDLE);
    // The planned error may be unrelated to the real state: the root handle was valid, and the key
    // is still there because the deletion was not carried out.
    EXPECT_EQ(ProbeKey(HKEY_CURRENT_USER, u"Key"), ERROR_SUCCESS);

    host::FailRegistryCall(RegistryCall::SetValueEx, 1, ERROR_ACCESS_DENIED);
    host::FailRegistryCall(RegistryCall::SetValueEx, 0, ERROR_ACCESS_DENIED);  // cancels the plan
    EXPECT_EQ(SetDword(key, u"Value", 1), ERROR_SUCCESS);

    // A failed close leaves the handle open; ResetRegistry frees it.
    host::FailRegistryCall(RegistryCall::CloseKey, 1, ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetDword(key, u"Value", 1), ERROR_SUCCESS);
}

TEST_F(RegistryTest, OpenHandlesAreCountedUntilClosedOrReset) {
    EXPECT_EQ(host::OpenKeyHandleCount(), 0u);
    HKEY created = CreateKey(HKEY_CURRENT_USER, u"Key");
    HKEY opened = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Key", 0, KEY_READ, &opened), ERROR_SUCCESS);
    HKEY second = nullptr;
    // A null path on an open handle gives a second handle on the same key, which is counted
    // separately.
    ASSERT_EQ(RegOpenKeyExW(opened, nullptr, 0, KEY_READ, &second), ERROR_SUCCESS);
    EXPECT_EQ(host::OpenKeyHandleCount(), 3u);

    // Failed opens and the predefined keys give out no handle.
    HKEY missing = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Missing", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    host::FailRegistryCall(RegistryCall::CreateKeyEx, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"New", 0, nullptr, 0, KEY_READ, nullptr, &missing,
                              nullptr),
              ERROR_ACCESS_DENIED);
    // Succeeds but releases nothing, so the count must not drop below the three handles that are
    // open.
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    EXPECT_EQ(host::OpenKeyHandleCount(), 3u);

    // A handle on a deleted key stays open until it is closed; a failed close keeps it open.
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Key"), ERROR_SUCCESS);
    EXPECT_EQ(host::OpenKeyHandleCount(), 3u);
    EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(second), ERROR_INVALID_HANDLE);
    host::FailRegistryCall(RegistryCall::CloseKey, 1, ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(opened), ERROR_INVALID_HANDLE);
    // Left are created and opened: second was closed properly, while the planned failure did not
    // close opened.
    EXPECT_EQ(host::OpenKeyHandleCount(), 2u);
    EXPECT_EQ(RegCloseKey(opened), ERROR_SUCCESS);
    EXPECT_EQ(host::OpenKeyHandleCount(), 1u);

    CreateKey(HKEY_CURRENT_USER, u"Other");
    // Counts the handle on the deleted key together with the one just created for "Other", which
    // CreateKey leaves open.
    EXPECT_EQ(host::OpenKeyHandleCount(), 2u);
    host::ResetRegistry();
    EXPECT_EQ(host::OpenKeyHandleCount(), 0u);
    EXPECT_EQ(RegCloseKey(created), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, TheLastAccessMaskOfEachFunctionIsKept) {
    // Zero before the first call, so a test cannot tell "not called" from "called with access 0"
    // by the mask alone; RegistryCallCount can.
    EXPECT_EQ(host::LastRegistryAccess(RegistryCall::OpenKeyEx), 0u);
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key", KEY_READ | KEY_WRITE);
    ProbeKey(HKEY_CURRENT_USER, u"Missing");  // failing calls count as well
    EXPECT_EQ(host::LastRegistryAccess(RegistryCall::OpenKeyEx), KEY_READ);
    EXPECT_EQ(host::LastRegistryAccess(RegistryCall::CreateKeyEx), KEY_READ | KEY_WRITE);
    // The access argument of the deletion is recorded although the key is missing. The next call
    // replaces it with 0, so only the latest call counts, and zero is stored like any other mask.
    RegDeleteKeyExW(key, u"Missing", KEY_WOW64_32KEY, 0);
    EXPECT_EQ(host::LastRegistryAccess(RegistryCall::DeleteKeyEx), KEY_WOW64_32KEY);
    RegDeleteKeyExW(key, u"Missing", 0, 0);
    EXPECT_EQ(host::LastRegistryAccess(RegistryCall::DeleteKeyEx), 0u);
}

TEST_F(RegistryTest, ResetEmptiesEverything) {
    HKEY key = CreateKey(HKEY_CURRENT_USER, u"Key");
    // Sets up one thing of each kind: a key, an open handle, a refusal, a planned failure and a
    // hidden export. The checks after the reset look for what might remain of them.
    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_CURRENT_USER, u"Key", KEY_SET_VALUE));
    host::FailRegistryCall(RegistryCall::OpenKeyEx, 1, 4321);
    host::HideRegistryExport("RegDeleteKeyExW", true);
    host::ResetRegistry();
    EXPECT_EQ(host::RegistryCallCount(RegistryCall::CreateKeyEx), 0u);
    EXPECT_EQ(host::LastRegistryAccess(RegistryCall::CreateKeyEx), 0u);
    // The handle from before the reset is unknown afterwards, not merely on a deleted key, hence
    // ERROR_INVALID_HANDLE and not ERROR_KEY_DELETED.
    EXPECT_EQ(SetDword(key, u"Value", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ProbeKey(HKEY_CURRENT_USER, u"Key"), ERROR_FILE_NOT_FOUND);  // no planned failure
    EXPECT_EQ(SubKeyCount(HKEY_CURRENT_USER), 0u);
    // CreateKey asks for full access, so this succeeds only if the refusal of KEY_SET_VALUE has
    // gone with the rest.
    key = CreateKey(HKEY_CURRENT_USER, u"Key");
    EXPECT_EQ(SetDword(key, u"Value", 1), ERROR_SUCCESS);
    EXPECT_NE(GetProcAddress(GetModuleHandleW(u"advapi32"), "RegDeleteKeyExW"), nullptr);
}

}  // namespace

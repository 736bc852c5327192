/*
 * Checks owning and borrowed registry key handles against a fixture whose registry calls can be
 * counted and made to fail. The tests work below a root key that SetUp creates before each of
 * them. An open key is judged by using it, not just by its handle value, and close counts are
 * compared as differences, so closes made earlier in a test do not matter.
 */
#include <gtest/gtest.h>

#include "registrar/reg_key_handle.h"
#include "tests/support/registry_fixture.h"

namespace {

using Core::CBorrowedRegKey;
using Core::CRegKeyHandle;
using host::RegistryCall;

class RegKeyHandleTest : public testing_support::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        m_root = Create(HKEY_CURRENT_USER, u"Software\\Tarvon");
    }
    HKEY Root() const { return m_root; }

private:
    HKEY m_root = nullptr;
};

TEST_F(RegKeyHandleTest, OpenKeyKeepsTheOldKeyUntilTheNewOneIsOpen) {
    Create(Root(), u"First");
    Create(Root(), u"Second");
    CRegKeyHandle handle;
    ASSERT_EQ(handle.OpenKey(Root(), u"First", KEY_READ), ERROR_SUCCESS);
    HKEY first = handle.Handle();

    EXPECT_EQ(handle.OpenKey(Root(), u"Missing", KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(handle.Handle(), first);
    // An unchanged handle value would not show that the key is still open, so a query runs on it;
    // a closed handle would give ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegQueryInfoKeyW(first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);

    const unsigned closes = host::RegistryCallCount(RegistryCall::CloseKey);
    ASSERT_EQ(handle.OpenKey(Root(), u"Second", KEY_READ), ERROR_SUCCESS);
    EXPECT_NE(handle.Handle(), first);
    EXPECT_EQ(host::RegistryCallCount(RegistryCall::CloseKey), closes + 1);
    // The one close counted above hit the old key: closing it again finds the handle already
    // invalid.
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
}

TEST_F(RegKeyHandleTest, AFailedCloseIsReportedWhileTheNewKeyIsHeld) {
    Create(Root(), u"First");
    Create(Root(), u"Second");
    CRegKeyHandle handle;
    ASSERT_EQ(handle.CreateKey(Root(), u"First", KEY_READ | KEY_WRITE), ERROR_SUCCESS);
    host::FailRegistryCall(RegistryCall::CloseKey, 1, ERROR_INVALID_HANDLE);
    // The result is that of the failed close, not of the open, so an error here does not mean that
    // the old key is still held.
    EXPECT_EQ(handle.OpenKey(Root(), u"Second", KEY_ALL_ACCESS), ERROR_INVALID_HANDLE);
    const BYTE data[4] = {2, 0, 0, 0};
    // First was opened for writing too, so a successful write alone would not tell the keys apart;
    // reading the value back through a separate handle to Second does.
    ASSERT_EQ(RegSetValueExW(handle.Handle(), u"Held", 0, REG_DWORD, data, 4), ERROR_SUCCESS);
    HKEY second = nullptr;
    ASSERT_EQ(RegOpenKeyExW(Root(), u"Second", 0, KEY_READ, &second), ERROR_SUCCESS);
    EXPECT_EQ(Read(second, u"Held").type, REG_DWORD);
    RegCloseKey(second);
}

TEST_F(RegKeyHandleTest, NullNameOpensASecondHandleToTheParent) {
    CRegKeyHandle handle;
    ASSERT_EQ(handle.OpenKey(Root(), nullptr, KEY_WRITE), ERROR_SUCCESS);
    // A handle of its own can be closed below without closing the root, which is read once more
    // afterwards.
    EXPECT_NE(handle.Handle(), Root());
    const BYTE data[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(handle.Handle(), u"Through", 0, REG_DWORD, data, 4), ERROR_SUCCESS);
    EXPECT_EQ(handle.CloseKey(), ERROR_SUCCESS);
    EXPECT_EQ(Read(Root(), u"Through").type, REG_DWORD);
}

TEST_F(RegKeyHandleTest, ViewBitsFollowTheAccessOfTheHeldKey) {
    Create(Root(), u"Child");
    CRegKeyHandle handle;
    ASSERT_EQ(handle.OpenKey(Root(), u"Child", KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);
    // Just the registry view flag is kept from the access mask; the KEY_READ bits are dropped.
    EXPECT_EQ(handle.ViewBits(), KEY_WOW64_64KEY);
    ASSERT_EQ(handle.CreateKey(Root(), u"Child", KEY_READ | KEY_WRITE), ERROR_SUCCESS);
    // A key taken without a view flag clears the one remembered from the key before.
    EXPECT_EQ(handle.ViewBits(), 0u);
    EXPECT_EQ(handle.CloseKey(), ERROR_SUCCESS);
    EXPECT_EQ(handle.Handle(), nullptr);
    EXPECT_EQ(handle.CloseKey(), ERROR_SUCCESS);
}

TEST_F(RegKeyHandleTest, CreateKeyCreatesMissingKeys) {
    CRegKeyHandle handle;
    ASSERT_EQ(handle.CreateKey(Root(), u"New", KEY_READ | KEY_WRITE), ERROR_SUCCESS);
    EXPECT_TRUE(KeyExists(Root(), u"New"));
    EXPECT_EQ(host::LastRegistryAccess(RegistryCall::CreateKeyEx), KEY_READ | KEY_WRITE);
}

TEST_F(RegKeyHandleTest, DestructionClosesOnlyOwnedKeys) {
    const unsigned closes = host::RegistryCallCount(RegistryCall::CloseKey);
    {
        CRegKeyHandle owned;
        ASSERT_EQ(owned.OpenKey(Root(), nullptr, KEY_READ), ERROR_SUCCESS);
        CBorrowedRegKey borrowed(Root());
        EXPECT_EQ(borrowed.Get().Handle(), Root());
    }
    // Two objects left their scope but one close is counted, that of the owned key; the borrowed
    // root stays open, as the query after this shows.
    EXPECT_EQ(host::RegistryCallCount(RegistryCall::CloseKey), closes + 1);
    EXPECT_EQ(RegQueryInfoKeyW(Root(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
}

TEST_F(RegKeyHandleTest, DeleteKeyTreeRemovesTheDeepestKeysFirst) {
    Create(Root(), u"Tree\\A\\A1\\Deepest");
    Create(Root(), u"Tree\\A\\A2");
    Create(Root(), u"Tree\\B");
    Create(Root(), u"Beside");
    CBorrowedRegKey parent(Root());
    const unsigned deletions = host::RegistryCallCount(RegistryCall::DeleteKeyEx);
    // Tree, A, A1, Deepest, A2 and B make up the six deletions expected below; Beside is a sibling
    // of Tree and must survive.
    EXPECT_EQ(parent.Get().DeleteKeyTree(u"Tree"), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(Root(), u"Tree"));
    EXPECT_TRUE(KeyExists(Root(), u"Beside"));
    // Each key is deleted on its own, so none of them ever had sub-keys when it went.
    EXPECT_EQ(host::RegistryCallCount(RegistryCall::DeleteKeyEx), deletions + 6);
    EXPECT_EQ(host::LastRegistryAccess(RegistryCall::DeleteKeyEx), 0u);
}

TEST_F(RegKeyHandleTest, DeleteKeyTreeOfALeafOrAMissingKey) {
    Create(Root(), u"Leaf");
    CBorrowedRegKey parent(Root());
    EXPECT_EQ(parent.Get().DeleteKeyTree(u"Leaf"), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(Root(), u"Leaf"));
    EXPECT_EQ(parent.Get().DeleteKeyTree(u"Leaf"), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Tarvon"));
}

TEST_F(RegKeyHandleTest, DeleteKeyTreeStopsAtTheFirstRefusal) {
    Create(Root(), u"Tree\\Kept\\Below");
    Create(Root(), u"Tree\\Gone");
    ASSERT_TRUE(host::RefuseKeyAccess(Root(), u"Tree\\Kept\\Below", DELETE));
    CBorrowedRegKey parent(Root());
    // The refusal met on Below becomes the result of the whole call, and because Below stays, Kept
    // and Tree stay above it. What becomes of Gone is not checked.
    EXPECT_EQ(parent.Get().DeleteKeyTree(u"Tree"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(KeyExists(Root(), u"Tree\\Kept\\Below"));
}

TEST_F(RegKeyHandleTest, DeleteChildKeyRefusesAKeyWithSubKeys) {
    Create(Root(), u"Parent\\Child");
    CBorrowedRegKey parent(Root());
    // The call refused here succeeds further down, once Parent\Child is gone: this method removes
    // a single key and leaves the order to its caller.
    EXPECT_EQ(parent.Get().DeleteChildKey(u"Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(parent.Get().DeleteChildKey(u"Parent\\Child"), ERROR_SUCCESS);
    EXPECT_EQ(parent.Get().DeleteChildKey(u"Parent"), ERROR_SUCCESS);
    EXPECT_EQ(parent.Get().DeleteChildKey(u"Parent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(host::RegistryCallCount(RegistryCall::DeleteKey), 0u);
}

TEST_F(RegKeyHandleTest, HasChildKeys) {
    HKEY leaf = Create(Root(), u"Leaf");
    EXPECT_TRUE(Core::HasChildKeys(Root()));
    EXPECT_FALSE(Core::HasChildKeys(leaf));
    EXPECT_FALSE(Core::HasChildKeys(nullptr));
    HKEY writeOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tarvon", 0, KEY_WRITE, &writeOnly),
              ERROR_SUCCESS);
    // The key does have the sub-key Leaf, but KEY_WRITE carries no right to enumerate, so a false
    // result can also mean that the sub-keys could not be read.
    EXPECT_FALSE(Core::HasChildKeys(writeOnly));
    RegCloseKey(writeOnly);
}

}  // namespace

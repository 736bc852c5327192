// Runs in a process of its own: the look-up of RegDeleteKeyExW happens once per process, and here
// the first look-up finds the export missing.
#include <gtest/gtest.h>

#include "registrar/reg_key_handle.h"
#include "tests/support/registry_fixture.h"

namespace {

using Core::CBorrowedRegKey;
using host::RegistryCall;

class DeleteKeyFallbackTest : public testing_support::RegistryTest {};

TEST_F(DeleteKeyFallbackTest, WithoutRegDeleteKeyExWEveryDeletionUsesRegDeleteKeyW) {
    host::HideRegistryExport("RegDeleteKeyExW", true);
    HKEY root = Create(HKEY_CURRENT_USER, u"Software\\Tarvon");
    Create(root, u"First\\Below");
    Create(root, u"Second");

    CBorrowedRegKey parent(root);
    EXPECT_EQ(parent.Get().DeleteKeyTree(u"First"), ERROR_SUCCESS);

    // The export is back, but the process looked it up already and keeps falling back.
    host::HideRegistryExport("RegDeleteKeyExW", false);
    EXPECT_EQ(parent.Get().DeleteChildKey(u"Second"), ERROR_SUCCESS);

    EXPECT_FALSE(KeyExists(root, u"First"));
    EXPECT_FALSE(KeyExists(root, u"Second"));
    EXPECT_EQ(host::RegistryCallCount(RegistryCall::DeleteKey), 3u);
    EXPECT_EQ(host::RegistryCallCount(RegistryCall::DeleteKeyEx), 0u);
}

}  // namespace

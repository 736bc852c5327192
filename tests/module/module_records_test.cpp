/*
 * Checks the library's load-time records, its registration lock and its entry point from inside a
 * test program that links them in. The first test reads the lock events that construction logged
 * before main. The tests after it build records of their own in inner scopes, so that destruction
 * can be checked as well. Lock tests follow one pattern: empty the event list, plan a failure,
 * construct, compare the events, then leave the scope and compare the deletions. The global
 * records, the failure flag and the current-module pointer are shared by all tests, so a test that
 * changes the flag or pointer has to reset it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "module/event_log_messages_module.h"
#include "module/module_records.h"
#include "module/registration_lock.h"
#include "platform/testing/process_control.h"
#include "registrar/reg_object.h"

namespace {

using Core::CBaseModule;
using Core::CObjectMapModule;

// Builds the text of a lock event as the host logs it. The lock's address is part of the text, so
// a comparison proves which lock was touched and not just how many were.
std::string LockEvent(const char* what, const CRITICAL_SECTION& lock) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s %p", what, static_cast<const void*>(&lock));
    return text;
}

class ModuleRecordsTest : public ::testing::Test {
protected:
    // Google Test runs this even after a failed ASSERT has ended the test body early, so the reset
    // does not depend on the test reaching its last line.
    void TearDown() override { host::ResetProcessControls(); }
};

// This test program holds the library's records too: they were constructed before main.
TEST(ModuleRecordsAtLoad, AreConstructedInOrderAndInitialised) {
    // Taking the events also empties the list, so this check needs the list as it was at load. The
    // order matters elsewhere too: the registration lock comes fourth, which is why the
    // concurrency test fails initialisation number 4 to hit it.
    EXPECT_EQ(host::TakeLockEvents(),
              (std::vector<std::string>{LockEvent("init", Core::g_baseModule.lock),
                                        LockEvent("init", Core::g_objectMapModule.lock),
                                        LockEvent("init", g_module.lock),
                                        LockEvent("init", Core::g_registrationLock.Lock())}));
    // The size field doubles as the mark of a usable record: the object map and the module keep 0
    // there when their lock fails, and Term sets it back to 0.
    EXPECT_EQ(Core::g_baseModule.size, 96u);
    EXPECT_EQ(Core::g_objectMapModule.size, 72u);
    EXPECT_EQ(g_module.size, 56u);
    EXPECT_TRUE(Core::g_registrationLock.IsInitialized());
    EXPECT_EQ(Core::g_currentModule, &g_module);
    EXPECT_FALSE(Core::g_lockInitializationFailed);

    EXPECT_EQ(Core::g_baseModule.buildVersion, 0x0E00u);
    const GUID expected = {
        0xD3492828, 0x4138, 0x4FD4, {0xB3, 0xEC, 0xDB, 0x99, 0x13, 0x5E, 0xAE, 0x86}};
    EXPECT_TRUE(*Core::g_baseModule.versionGuid == expected);
    EXPECT_NE(Core::g_baseModule.moduleHandle, nullptr);
    EXPECT_EQ(Core::g_baseModule.moduleHandle, Core::ThisLibrary());
    EXPECT_EQ(Core::g_baseModule.resourceModuleHandle, Core::g_baseModule.moduleHandle);
    EXPECT_EQ(Core::g_objectMapModule.typeLibraryModule, Core::g_baseModule.moduleHandle);
    // Start equal to end means an empty object map.
    EXPECT_EQ(Core::g_objectMapModule.objectMapStart, Core::g_objectMapModule.objectMapEnd);
    EXPECT_EQ(g_module.lockCount, 0);
    EXPECT_EQ(g_module.termList, nullptr);
    EXPECT_EQ(g_module.interfaceTable, nullptr);
}

TEST_F(ModuleRecordsTest, AFailedLockLeavesARecordUninitialised) {
    struct Case {
        DWORD lastError;
        bool initialised;
    };
    // A FALSE without a last error counts as success.
    for (const Case& c : {Case{ERROR_NOT_ENOUGH_MEMORY, false}, Case{0, true}}) {
        // The flag is global and the first case sets it, so without this reset the second case,
        // which expects false, would see the old value.
        Core::g_lockInitializationFailed = false;
        host::TakeLockEvents();
        {
            // A plan names the nth initialisation from now, so it is made again before each
            // constructor to hit that record's lock as number 1.
            host::FailLockInitialization(1, c.lastError);
            CObjectMapModule objectMap;
            host::FailLockInitialization(1, c.lastError);
            CPelmoEventLogMessagesModule module;
            EXPECT_EQ(objectMap.size, c.initialised ? 72u : 0u);
            EXPECT_EQ(module.size, c.initialised ? 56u : 0u);
            EXPECT_EQ(Core::g_lockInitializationFailed, !c.initialised);
            // Drops the events of construction, so that the count after the scope holds deletions
            // alone: 2 when both locks count as initialised, otherwise 0.
            host::TakeLockEvents();
        }
        // Teardown deletes only locks that were initialised, each once.
        EXPECT_EQ(host::TakeLockEvents().size(), c.initialised ? 2u : 0u);
    }
    // The local modules are gone, so the pointer must name the global module again before other
    // code uses it.
    Core::g_currentModule = &g_module;
}

TEST_F(ModuleRecordsTest, OnlyTheBaseRecordReportsItsFailedLockToADebugger) {
    struct Case {
        bool debugger;
        std::u16string output;
    };
    for (const Case& c :
         {Case{true, u"ERROR : Unable to initialize critical section in CBaseModule\n"},
          Case{false, u""}}) {
        Core::g_lockInitializationFailed = false;
        host::ForceDebuggerPresent(c.debugger);
        host::TakeLockEvents();
        {
            // Three locks fail in this scope and each logs one event. The total of 3 expected
            // after the scope therefore leaves no room for a deletion, which would make it 4.
            host::FailLockInitialization(1, ERROR_NOT_ENOUGH_MEMORY);
            CBaseModule base;
            // Unlike the other two records, the base record keeps its full size when its lock
            // fails; only the global flag tells of the failure.
            EXPECT_EQ(base.size, 96u);
            EXPECT_TRUE(Core::g_lockInitializationFailed);
            host::FailLockInitialization(1, ERROR_NOT_ENOUGH_MEMORY);
            CObjectMapModule objectMap;
            host::FailLockInitialization(1, ERROR_NOT_ENOUGH_MEMORY);
            CPelmoEventLogMessagesModule module;
        }
        // Exact equality also shows that the object map and the module, whose locks failed too,
        // added no message of their own.
        EXPECT_EQ(host::TakeDebugOutput(), c.output);
        // The base record's failed lock is not deleted either.
        EXPECT_EQ(host::TakeLockEvents().size(), 3u);
    }
    Core::g_currentModule = &g_module;
}

TEST_F(ModuleRecordsTest, ARegistrationLockIsDeletedOnlyWhenItInitialised) {
    struct Case {
        unsigned failNth;  // 0: no failure
        DWORD lastError;
        bool initialised;
    };
    // As with the records' locks, a FALSE without a last error counts as success.
    for (const Case& c :
         {Case{0, 0, true}, Case{1, ERROR_NOT_ENOUGH_MEMORY, false}, Case{1, 0, true}}) {
        SCOPED_TRACE(c.failNth == 0 ? "no failure" : c.initialised ? "FALSE alone" : "failure");
        Core::g_lockInitializationFailed = false;
        host::TakeLockEvents();
        std::string deletion;
        {
            if (c.failNth != 0) {
                host::FailLockInitialization(c.failNth, c.lastError);
            }
            Core::CRegistrationLock lock;
            // Built while the lock still exists, because its address is needed for the comparison
            // after the scope has destroyed it.
            deletion = LockEvent("delete", lock.Lock());
            EXPECT_EQ(lock.IsInitialized(), c.initialised);
            EXPECT_EQ(Core::g_lockInitializationFailed, !c.initialised);
            // The event records what the initialisation call returned, not how the library judged
            // it. The case with FALSE and last error 0 thus logs "init-failed", yet the lock
            // counts as initialised and is deleted later.
            EXPECT_EQ(host::TakeLockEvents(),
                      (std::vector<std::string>{
                          LockEvent(c.failNth != 0 ? "init-failed" : "init", lock.Lock())}));
        }
        EXPECT_EQ(host::TakeLockEvents(),
                  c.initialised ? std::vector<std::string>{deletion} : std::vector<std::string>{});
    }
}

// A scope over a working lock keeps other threads out until it ends; over a lock that failed to
// initialise it holds nothing, and callers run unserialised.
TEST_F(ModuleRecordsTest, ARegistrationScopeExcludesOtherThreadsOverAWorkingLock) {
    using Scope = Core::CRegistrationLock::CScope;
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "failed lock" : "working lock");
        if (failed) {
            host::FailLockInitialization(1, ERROR_NOT_ENOUGH_MEMORY);
        }
        Core::CRegistrationLock lock;
        ASSERT_EQ(lock.IsInitialized(), !failed);
        std::atomic<bool> entered{false};
        std::thread other;
        {
            // This scope must end before the join below: over a working lock the other thread
            // waits for it, and joining while still holding it would never return.
            const Scope held(lock);
            // The holder may enter again, as a critical section allows.
            { const Scope again(lock); }
            other = std::thread([&] {
                const Scope scope(lock);
                entered = true;
            });
            if (failed) {
                // The holder's scope is still open here, so the other thread getting in proves
                // that a failed lock excludes nobody. The loop ends as soon as it enters; five
                // seconds is only the limit for a slow machine.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!entered && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                EXPECT_TRUE(entered);
            } else {
                // Gives the other thread time to try the lock. A late start cannot fail the test
                // over a working lock, since the flag simply stays false.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_FALSE(entered);
            }
        }
        other.join();
        EXPECT_TRUE(entered);
    }
}

// The argument carries the address of the test's int counter; DWORD_PTR is wide enough to hold a
// pointer.
void WINAPI CountTermCall(DWORD_PTR argument) {
    ++*reinterpret_cast<int*>(argument);
}

TEST_F(ModuleRecordsTest, TeardownRunsTheTermListOnce) {
    int calls = 0;
    {
        CPelmoEventLogMessagesModule module;
        module.termList =
            new Core::TERM_NODE{CountTermCall, reinterpret_cast<DWORD_PTR>(&calls), nullptr};
        // The second node is linked in front of the first and both raise the same counter, so 2
        // proves that the whole list was walked; stopping at the head would give 1.
        module.termList = new Core::TERM_NODE{CountTermCall, reinterpret_cast<DWORD_PTR>(&calls),
                                              module.termList};
        host::TakeLockEvents();
        module.Term();
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(module.termList, nullptr);
        EXPECT_EQ(module.size, 0u);
        EXPECT_EQ(host::TakeLockEvents(),
                  (std::vector<std::string>{LockEvent("delete", module.lock)}));
    }
    // The destructor's second teardown does nothing.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(host::TakeLockEvents().empty());
    Core::g_currentModule = &g_module;
}

TEST_F(ModuleRecordsTest, LockCountIsInterlocked) {
    CPelmoEventLogMessagesModule module;
    EXPECT_EQ(module.IncrementLockCount(), 1);
    EXPECT_EQ(module.DecrementLockCount(), 0);
    // The count is not held at zero: a surplus decrement gives -1, and the next increment brings
    // it back to 0.
    EXPECT_EQ(module.DecrementLockCount(), -1);
    EXPECT_EQ(module.IncrementLockCount(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&module] {
            for (int i = 0; i < 10000; ++i) {
                module.IncrementLockCount();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The four calls above leave the count at 0, and 8 threads adding 10000 each make 80000. An
    // increment that was not atomic could lose updates and end lower.
    EXPECT_EQ(module.LockCount(), 80000);
    Core::g_currentModule = &g_module;
}

// A stand-in for the platform's global interface table that counts its references.
class CountedInterfaceTable : public IGlobalInterfaceTable {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Reaching zero destroys nothing, because the one instance is a static object.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown*, REFIID, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD, REFIID, void**) override {
        return E_NOTIMPL;
    }
    std::atomic<ULONG> references{0};
};

CountedInterfaceTable g_table;
int g_creations = 0;

const CLSID kStdGlobalInterfaceTable = {
    0x00000323, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

HRESULT CreateTable(REFIID iid, void** object) {
    const IID expected = {
        0x00000146, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    if (!(iid == expected)) {
        return E_NOINTERFACE;
    }
    ++g_creations;
    // The creator hands over one reference, as COM requires. Assigning 1 instead of adding makes
    // the count start afresh with each creation.
    g_table.references = 1;
    *object = static_cast<IGlobalInterfaceTable*>(&g_table);
    return S_FALSE;  // a success other than S_OK, so that the first result can be told apart
}

TEST_F(ModuleRecordsTest, InterfaceTableIsCreatedOnceAndReferencedPerCall) {
    CPelmoEventLogMessagesModule module;
    EXPECT_EQ(module.GetInterfaceTable(nullptr), E_POINTER);
    IGlobalInterfaceTable* table = nullptr;
    // No class is registered yet, so creation fails. The failure is not remembered: the field
    // stays null, and the same module succeeds once the class is registered.
    EXPECT_EQ(module.GetInterfaceTable(&table), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(module.interfaceTable, nullptr);

    host::RegisterInProcessClass(kStdGlobalInterfaceTable, CreateTable);
    EXPECT_EQ(module.GetInterfaceTable(&table), S_FALSE);
    EXPECT_EQ(table, &g_table);
    IGlobalInterfaceTable* again = nullptr;
    EXPECT_EQ(module.GetInterfaceTable(&again), S_OK);
    EXPECT_EQ(again, table);
    EXPECT_EQ(g_creations, 1);
    // One reference belongs to the module's stored pointer and one to each of the two successful
    // calls, so 3. Term gives back only the module's own, which leaves the callers' 2.
    EXPECT_EQ(g_table.references, 3u);
    module.Term();
    EXPECT_EQ(g_table.references, 2u);
    Core::g_currentModule = &g_module;
}

TEST_F(ModuleRecordsTest, StandardReplacementsAreAnEmptyAppId) {
    Core::CRegObject registrar;
    EXPECT_EQ(g_module.AddStandardReplacements(&registrar), S_OK);
    // An ASSERT, since the reads at index 0 below need an entry to exist. A count of exactly 1
    // also shows that the module path replacements are not added here.
    ASSERT_EQ(registrar.Replacements().Count(), 1);
    EXPECT_EQ(std::u16string(registrar.Replacements().Name(0)), u"APPID");
    EXPECT_EQ(std::u16string(registrar.Replacements().Value(0)), u"");
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace {

// Calls the entry point as a plain function, so nothing is really loaded or unloaded. Even the
// process-detach reason must leave the records as they are, with their sizes intact and no lock
// deleted.
TEST(EntryPoint, SucceedsForEveryReasonAndChangesNothing) {
    host::TakeLockEvents();
    for (const DWORD reason :
         {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
        EXPECT_EQ(DllMain(Core::g_baseModule.moduleHandle, reason, nullptr), TRUE) << reason;
    }
    EXPECT_EQ(Core::g_baseModule.size, 96u);
    EXPECT_EQ(Core::g_objectMapModule.size, 72u);
    EXPECT_EQ(g_module.size, 56u);
    EXPECT_EQ(g_module.lockCount, 0);
    EXPECT_TRUE(host::TakeLockEvents().empty());
}

}  // namespace

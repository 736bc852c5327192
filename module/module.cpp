/*
 * Brings up and tears down the library's main module record. Construction prepares the lock and
 * then tells the object map that the module starts; Term undoes this in a fixed order: object map,
 * term list, interface table, lock. A size of 0 marks a record without a usable lock, so a
 * destructor that runs after an explicit Term repeats only the object-map walk. The lock count
 * relies on interlocked operations and does not take the record's lock.
 */
#include "module/module.h"

#include <cstring>

#include "module/module_records.h"

namespace Core {

namespace {

// {00000323-0000-0000-C000-000000000046}: the platform's global interface table.
constexpr CLSID kStdGlobalInterfaceTable = {
    0x00000323, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000146-0000-0000-C000-000000000046}
constexpr IID kIGlobalInterfaceTable = {
    0x00000146, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

}  // namespace

CModule* g_currentModule = nullptr;

CModule::CModule() noexcept {
    std::memset(&lock, 0, sizeof(lock));
    size = 0;
    lockCount = 0;
    termList = nullptr;
    interfaceTable = nullptr;
    g_currentModule = this;
    if (InitializeRecordLock(lock)) {
        size = sizeof(MODULE_RECORD70);
    } else {
        g_lockInitializationFailed = true;
    }
    WalkObjectMap(g_objectMapModule, true);
}

CModule::~CModule() {
    Term();
}

void CModule::Term() noexcept {
    WalkObjectMap(g_objectMapModule, false);
    if (size == 0) {
        return;
    }
    for (TERM_NODE* node = termList; node != nullptr;) {
        node->function(node->argument);
        // next is read only after the callback has run, so a node that the callback links behind
        // this one is still visited.
        TERM_NODE* next = node->next;
        delete node;
        node = next;
    }
    termList = nullptr;
    if (interfaceTable != nullptr) {
        interfaceTable->Release();
    }
    DeleteCriticalSection(&lock);
    size = 0;
}

LONG CModule::IncrementLockCount() noexcept {
    return InterlockedIncrement(&lockCount);
}

LONG CModule::DecrementLockCount() noexcept {
    return InterlockedDecrement(&lockCount);
}

LONG CModule::LockCount() const noexcept {
    return lockCount;
}

HRESULT CModule::GetInterfaceTable(IGlobalInterfaceTable** table) noexcept {
    if (table == nullptr) {
        return E_POINTER;
    }
    HRESULT result = S_OK;
    if (interfaceTable == nullptr) {
        result =
            CoCreateInstance(kStdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                             kIGlobalInterfaceTable, reinterpret_cast<void**>(&interfaceTable));
        if (FAILED(result)) {
            interfaceTable = nullptr;
            return result;
        }
    }
    *table = interfaceTable;
    // The caller gets a reference of its own; the one from the creation stays with the module
    // until Term.
    interfaceTable->AddRef();
    return result;
}

HRESULT CModule::AddStandardReplacements(IRegistrarBase* registrar) noexcept {
    return registrar->PutReplacement(WIDE("APPID"), WIDE(""));
}

}  // namespace Core

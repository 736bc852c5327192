// The main module's class tree: the plain record MODULE_RECORD70, the polymorphic root CModule
// and the templates the library's own module class derives from.
#pragma once

#include "platform/windows/windows_api.h"
#include "registrar/registrar_base.h"

namespace Core {

// A function the main module calls with its argument at teardown, in a list it owns.
struct TERM_NODE {
    void(WINAPI* function)(DWORD_PTR argument);
    DWORD_PTR argument;
    TERM_NODE* next;
};

// The main module's plain data. size is the record's own size (56 bytes on x64) while the
// module is initialised, 0 before, after a failed lock initialisation and after teardown.
struct MODULE_RECORD70 {
    UINT size;
    LONG lockCount;
    TERM_NODE* termList;
    CRITICAL_SECTION lock;
};

// The polymorphic root of the main module. Owns the term list (heap nodes) and one reference to
// the process's global interface table once it has been created. Constructed once, while the
// library loads, after the base and object-map records; torn down once, before them.
class CModule : public MODULE_RECORD70 {
public:
    CModule() noexcept;
    CModule(const CModule&) = delete;
    CModule& operator=(const CModule&) = delete;

    // The teardown: see Term.
    virtual ~CModule();
    // The lock count after adding or taking 1, as one interlocked operation.
    virtual LONG IncrementLockCount() noexcept;
    virtual LONG DecrementLockCount() noexcept;
    virtual LONG LockCount() const noexcept;
    // A reference to the global interface table, created on first use; E_POINTER for a null
    // out-pointer, or the creation's failure.
    virtual HRESULT GetInterfaceTable(IGlobalInterfaceTable** table) noexcept;
    // Adds the replacements every registration of this library uses: "APPID", empty.
    virtual HRESULT AddStandardReplacements(IRegistrarBase* registrar) noexcept;

    // Ends the object map, runs the term list, releases the interface table and deletes the
    // lock; only the walk over the object map happens when the module is not initialised (or
    // torn down already).
    void Term() noexcept;

    IGlobalInterfaceTable* interfaceTable;
};

// The main module whose class is T.
template <typename T>
class CModuleT : public CModule {};

// Compile-time check of a module's configuration; holds no data.
template <int Version, typename T>
class CValidateModuleConfiguration {};

// The main module of a library whose class is T.
template <typename T>
class CDllModuleT : public CModuleT<T>, private CValidateModuleConfiguration<1, T> {};

// The process's main module, set by its constructor; read by nothing in this library.
extern CModule* g_currentModule;

}  // namespace Core

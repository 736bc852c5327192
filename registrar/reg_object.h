// CRegObject: the registrar, which holds a script's replacements and runs scripts.
#pragma once

#include "platform/windows/windows_api.h"
#include "registrar/registrar_base.h"
#include "registrar/replacement_map.h"

namespace Core {

// Owns the replacement map and nothing else. Not reference-counted: its owner gives it automatic
// lifetime, and AddRef and Release only complete the interface. Any number of runs may use one
// object; each leaves the map as it was.
class CRegObject : public IRegistrarBase {
public:
    CRegObject() noexcept = default;
    CRegObject(const CRegObject&) = delete;
    CRegObject& operator=(const CRegObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE PutReplacement(LPCOLESTR name, LPCOLESTR value) override;
    HRESULT STDMETHODCALLTYPE ResetReplacements() override;
    virtual ~CRegObject();

    // Runs the script stored as resource (resourceName, resourceType) of moduleFile, which is
    // loaded as data, in register (nonzero) or unregister mode.
    HRESULT RunResourceScript(LPCOLESTR moduleFile, LPCOLESTR resourceName, LPCOLESTR resourceType,
                              BOOL registerMode);

    CReplacementMap& Replacements() noexcept { return m_replacements; }
    const CReplacementMap& Replacements() const noexcept { return m_replacements; }

private:
    CReplacementMap m_replacements;
};

}  // namespace Core

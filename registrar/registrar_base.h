// IRegistrarBase: the registrar as the module sees it, through which it adds the replacements a
// registry script refers to.
#pragma once

#include "platform/windows/windows_api.h"

struct IRegistrarBase : public IUnknown {
    // Adds the pair (name, value); E_INVALIDARG for a null argument, E_OUTOFMEMORY.
    virtual HRESULT STDMETHODCALLTYPE PutReplacement(LPCOLESTR name, LPCOLESTR value) = 0;
    // Removes every pair.
    virtual HRESULT STDMETHODCALLTYPE ResetReplacements() = 0;
};

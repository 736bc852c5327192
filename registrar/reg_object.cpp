/*
 * Fills and empties the replacement map behind a COM interface whose reference counting and
 * QueryInterface give fixed answers.
 */
#include "registrar/reg_object.h"

namespace Core {

HRESULT STDMETHODCALLTYPE CRegObject::QueryInterface(REFIID, void**) {
    return E_NOTIMPL;
}

ULONG STDMETHODCALLTYPE CRegObject::AddRef() {
    return 1;
}

ULONG STDMETHODCALLTYPE CRegObject::Release() {
    return 0;
}

HRESULT STDMETHODCALLTYPE CRegObject::PutReplacement(LPCOLESTR name, LPCOLESTR value) {
    if (name == nullptr || value == nullptr) {
        return E_INVALIDARG;
    }
    // Null was ruled out above, so false from AddEntry means that memory ran out.
    return m_replacements.AddEntry(name, value) ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE CRegObject::ResetReplacements() {
    return m_replacements.ClearEntries();
}

CRegObject::~CRegObject() {
    m_replacements.ClearEntries();
}

}  // namespace Core

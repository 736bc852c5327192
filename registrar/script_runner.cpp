// The script runner: expands a script and applies its root blocks one after the other.
#include <memory>

#include "registrar/expansion.h"
#include "registrar/reg_script_parser.h"
#include "registrar/root_key_table.h"
#include "registrar/unit_count.h"

namespace Core {

namespace {

// The expanded text is task memory, so the owning pointer must release it with CoTaskMemFree, not
// delete.
struct TaskMemFree {
    void operator()(WCHAR* block) const noexcept { CoTaskMemFree(block); }
};
using TaskMemText = std::unique_ptr<WCHAR, TaskMemFree>;

}  // namespace

HRESULT CRegScriptParser::RunScript(LPCWSTR text, BOOL registerMode) {
    if (text == nullptr) {
        return E_POINTER;
    }
    return RunScript(text, UnitCount(text), registerMode);
}

HRESULT CRegScriptParser::RunScript(LPCWSTR text, std::size_t textLength, BOOL registerMode) {
    LPWSTR expandedText = nullptr;
    HRESULT result = Expand(*this, text, textLength, &expandedText);
    if (FAILED(result)) {
        return result;
    }
    // Owned from here, the text is freed on every return below. m_cursor points into it and is
    // valid only during this run.
    const TaskMemText expanded(expandedText);
    m_cursor = expanded.get();
    // ReadToken fails at the NUL, so an empty script has to succeed here.
    if (*m_cursor == 0) {
        return S_OK;
    }

    TokenBuffer buffer;
    for (;;) {
        if (FAILED(result = ReadToken(buffer))) {
            return result;
        }
        const HKEY root = LookupRootKey(buffer);
        if (root == nullptr) {
            return DISP_E_EXCEPTION;
        }
        if (FAILED(result = ReadToken(buffer))) {
            return result;
        }
        if (buffer[0] != WIDE('{')) {
            return DISP_E_EXCEPTION;
        }
        if (registerMode) {
            // Just past the opening brace, so the undo walks the same block again from its first
            // key.
            LPCWSTR blockStart = m_cursor;
            result = WalkKeys(buffer, root, registerMode, FALSE);
            if (FAILED(result)) {
                // Undo what this root block did; blocks before it stay registered.
                m_cursor = blockStart;
                // This result is dropped: the caller gets the failure that stopped the
                // registration.
                WalkKeys(buffer, root, FALSE, FALSE);
                return result;
            }
        } else if (FAILED(result = WalkKeys(buffer, root, FALSE, FALSE))) {
            return result;
        }
        // Without this, white space after the last block would start another round, whose
        // ReadToken fails at the NUL.
        SkipSpace();
        if (*m_cursor == 0) {
            return result;
        }
    }
}

}  // namespace Core

// The key walker: applies one { ... } block of a registry script in register or unregister mode.
#include "registrar/key_walker.h"

#include <cstring>

#include "registrar/hresult.h"
#include "registrar/reg_key_handle.h"
#include "registrar/reg_script_parser.h"

namespace Core {

const LPCWSTR ProtectedKeyNames[kProtectedKeyNameCount] = {
    WIDE("AppID"),    WIDE("CLSID"),     WIDE("Component Categories"),
    WIDE("FileType"), WIDE("Interface"), WIDE("Hardware"),
    WIDE("Mime"),     WIDE("SAM"),       WIDE("SECURITY"),
    WIDE("SYSTEM"),   WIDE("Software"),  WIDE("TypeLib"),
};

bool IsProtectedKeyName(LPCWSTR name) noexcept {
    for (LPCWSTR protectedName : ProtectedKeyNames) {
        if (lstrcmpiW(name, protectedName) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;
// Unregister mode keeps a copy of each key name, cut to this many units with its NUL.
constexpr std::size_t kKeyNameCopyUnits = 260;

// A block nested deeper than kMaxNestedBlocks ends the walk at every level with this code, skipped
// levels included, whose other failures are ignored: reading on from inside the refused block
// would take its entries for those of the blocks around it. WalkKeys reports it as the syntax
// error it is. The customer bit keeps it apart from every code of the platform and the engine.
constexpr HRESULT kNestingTooDeep = static_cast<HRESULT>(0xA0040001);

bool IsKeyword(LPCWSTR token, LPCWSTR keyword) noexcept {
    return lstrcmpiW(token, keyword) == 0;
}

bool OpensBlock(LPCWSTR token) noexcept {
    return token[0] == WIDE('{') && token[1] == 0;
}

bool HasBackslash(LPCWSTR name) noexcept {
    for (; *name != 0; ++name) {
        if (*name == WIDE('\\')) {
            return true;
        }
    }
    return false;
}

// Deletes the value name from parent through a second handle opened for writing; a missing value
// is no failure.
HRESULT DeleteValue(HKEY parent, LPCWSTR name) noexcept {
    CRegKeyHandle writer;
    if (const LONG opened = writer.OpenKey(parent, nullptr, KEY_WRITE); opened != ERROR_SUCCESS) {
        return HresultFromWin32(opened);
    }
    const LONG deleted = RegDeleteValueW(writer.Handle(), name);
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
        return HresultFromWin32(deleted);
    }
    return S_OK;
}

}  // namespace

HRESULT CRegScriptParser::WalkKeys(TokenBuffer& buffer, HKEY parent, BOOL registerMode, BOOL skip) {
    const HRESULT result = WalkBlock(buffer, parent, registerMode, skip, 0);
    return result == kNestingTooDeep ? DISP_E_EXCEPTION : result;
}

HRESULT CRegScriptParser::WalkBlock(TokenBuffer& buffer, HKEY parent, BOOL registerMode, BOOL skip,
                                    int depth) {
    if (depth > kMaxNestedBlocks) {
        return kNestingTooDeep;
    }
    // Closed on every way out, failures and exceptions included.
    CRegKeyHandle current;
    TokenBuffer valueName;
    WCHAR keyNameCopy[kKeyNameCopyUnits];

    HRESULT result = ReadToken(buffer);
    if (FAILED(result)) {
        return result;
    }
    for (;;) {
        if (buffer[0] == WIDE('}')) {
            return S_OK;
        }
        bool removable = true;
        bool nestedBlockMayFollow = false;

        const bool forceRemove = IsKeyword(buffer, WIDE("ForceRemove"));
        const bool deleteEntry = !forceRemove && IsKeyword(buffer, WIDE("Delete"));
        if (forceRemove || deleteEntry) {
            if (FAILED(result = ReadToken(buffer))) {
                return result;
            }
            if (registerMode) {
                if (HasBackslash(buffer)) {
                    return DISP_E_EXCEPTION;
                }
                if (!IsProtectedKeyName(buffer)) {
                    // A missing key or a refused deletion does not stop the walk.
                    CBorrowedRegKey borrowed(parent);
                    borrowed.Get().DeleteKeyTree(buffer);
                }
                if (deleteEntry) {
                    if (FAILED(result = ReadToken(buffer)) || FAILED(result = SkipValue(buffer))) {
                        return result;
                    }
                    nestedBlockMayFollow = true;
                }
            }
        }

        if (!nestedBlockMayFollow) {
            if (IsKeyword(buffer, WIDE("NoRemove"))) {
                removable = false;
                if (FAILED(result = ReadToken(buffer))) {
                    return result;
                }
            }

            if (IsKeyword(buffer, WIDE("Val"))) {
                if (FAILED(result = ReadToken(valueName)) || FAILED(result = ReadToken(buffer))) {
                    return result;
                }
                if (buffer[0] != WIDE('=')) {
                    return DISP_E_EXCEPTION;
                }
                if (registerMode) {
                    if (FAILED(result = WriteValue(parent, valueName, buffer))) {
                        return result;
                    }
                    nestedBlockMayFollow = true;
                } else {
                    if (!skip && removable && FAILED(result = DeleteValue(parent, valueName))) {
                        return result;
                    }
                    // No nested block belongs to a value: a "{" here names the next entry.
                    if (FAILED(result = SkipValue(buffer))) {
                        return result;
                    }
                    continue;
                }
            } else if (HasBackslash(buffer)) {
                return DISP_E_EXCEPTION;
            } else if (registerMode) {
                LONG opened = current.OpenKey(parent, buffer, kReadWrite);
                if (opened != ERROR_SUCCESS) {
                    opened = current.OpenKey(parent, buffer, KEY_READ);
                }
                if (opened != ERROR_SUCCESS) {
                    opened = current.CreateKey(parent, buffer, kReadWrite);
                    if (opened != ERROR_SUCCESS) {
                        return HresultFromWin32(opened);
                    }
                }
                if (FAILED(result = ReadToken(buffer))) {
                    return result;
                }
                if (buffer[0] == WIDE('=') &&
                    FAILED(result = WriteValue(current.Handle(), nullptr, buffer))) {
                    return result;
                }
                nestedBlockMayFollow = true;
            } else {
                // Unregister mode: the key goes when its block has left it without sub-keys.
                const LONG opened =
                    skip ? ERROR_FILE_NOT_FOUND : current.OpenKey(parent, buffer, KEY_READ);
                const bool nestedSkip = skip || opened != ERROR_SUCCESS;
                // The name, cut to the copy's units.
                const std::size_t bufferUnits = TokenUnits(buffer);
                const std::size_t nameUnits =
                    bufferUnits < kKeyNameCopyUnits ? bufferUnits : kKeyNameCopyUnits - 1;
                std::memcpy(keyNameCopy, buffer, nameUnits * sizeof(WCHAR));
                keyNameCopy[nameUnits] = 0;
                if (FAILED(result = ReadToken(buffer)) || FAILED(result = SkipValue(buffer))) {
                    return result;
                }
                if (OpensBlock(buffer)) {
                    // A skipped block is only read, so its syntax errors are passed over; the
                    // nesting bound still ends the walk.
                    result = WalkBlock(buffer, current.Handle(), FALSE, nestedSkip, depth + 1);
                    if (FAILED(result) && (!nestedSkip || result == kNestingTooDeep)) {
                        return result;
                    }
                    if (FAILED(result = ReadToken(buffer))) {
                        return result;
                    }
                }
                if (opened == ERROR_FILE_NOT_FOUND) {
                    continue;
                }
                if (opened != ERROR_SUCCESS) {
                    return HresultFromWin32(opened);
                }
                const bool hasChildKeys = HasChildKeys(current.Handle());
                if (const LONG closed = current.CloseKey(); closed != ERROR_SUCCESS) {
                    return HresultFromWin32(closed);
                }
                if (removable && !hasChildKeys) {
                    CBorrowedRegKey borrowed(parent);
                    if (const LONG deleted = borrowed.Get().DeleteChildKey(keyNameCopy);
                        deleted != ERROR_SUCCESS) {
                        return HresultFromWin32(deleted);
                    }
                }
                continue;
            }
        }

        // Register mode, after a key, value or Delete entry: a "{" opens the block below the
        // latest key of this block (none before the first key entry).
        if (OpensBlock(buffer)) {
            if (FAILED(result =
                           WalkBlock(buffer, current.Handle(), registerMode, FALSE, depth + 1)) ||
                FAILED(result = ReadToken(buffer))) {
                return result;
            }
        }
    }
}

}  // namespace Core

// ADVAPI32: the registry functions, served by the host platform's registry with the guest's
// pointers. Key handles pass through unchanged: the predefined keys are the same sign-extended
// constants on both sides, and other handles are the platform's.
#include "pe_runner/system/import_call.h"
#include "pe_runner/system/imports.h"
#include "platform/windows/registry_api.h"

namespace pe_runner {

namespace {

// The argument is taken as a handle value and not looked up in any table here; the registry itself
// judges whether it is valid.
HKEY Key(ImportCall& call, unsigned index) {
    return Pointer<HKEY__>(call.Arg(index));
}

// The registry API declares some input strings, such as the class of RegCreateKeyExW, without
// const, hence the cast.
WCHAR* MutableString(ImportCall& call, unsigned index) {
    return const_cast<WCHAR*>(call.WideString(index));
}

// LONG is signed, so widening it directly would copy its sign into the upper half. Going through
// 32 unsigned bits gives 0x00000000FFFFFFFF for -1, and a success code of 0 stays 0.
std::uint64_t Result(LONG code) {
    return static_cast<std::uint32_t>(code);
}

// A buffer of units units of unitBytes each, its capacity read from the counter argument; null
// when the argument is null.
void* SizedBuffer(ImportCall& call, unsigned index, const DWORD* units, std::uint64_t unitBytes) {
    // The product is formed in 64 bits, so a counter of 0xFFFFFFFF two-byte units asks for
    // 0x1FFFFFFFE bytes instead of wrapping to 0xFFFFFFFE. Without a counter the size asked for is
    // 0.
    return call.Writable(index, units != nullptr ? std::uint64_t{*units} * unitBytes : 0);
}

std::uint64_t OpenKeyEx(ImportCall& call) {
    return Result(RegOpenKeyExW(Key(call, 0), call.WideString(1), call.Arg32(2), call.Arg32(3),
                                call.Out<HKEY>(4)));
}

std::uint64_t CreateKeyEx(ImportCall& call) {
    // The API takes this structure through a non-const pointer although it is an input, so the
    // const of In is cast away.
    auto* security = const_cast<SECURITY_ATTRIBUTES*>(call.In<SECURITY_ATTRIBUTES>(6));
    return Result(RegCreateKeyExW(Key(call, 0), call.WideString(1), call.Arg32(2),
                                  MutableString(call, 3), call.Arg32(4), call.Arg32(5), security,
                                  call.Out<HKEY>(7), call.Out<DWORD>(8)));
}

std::uint64_t CloseKey(ImportCall& call) {
    return Result(RegCloseKey(Key(call, 0)));
}

std::uint64_t SetValueEx(ImportCall& call) {
    // One byte count both sizes the range asked of Readable and tells the registry how much to
    // read, so the two cannot differ.
    const DWORD bytes = call.Arg32(5);
    return Result(RegSetValueExW(Key(call, 0), call.WideString(1), call.Arg32(2), call.Arg32(3),
                                 static_cast<const BYTE*>(call.Readable(4, bytes)), bytes));
}

std::uint64_t QueryValueEx(ImportCall& call) {
    // The counter goes in as the buffer's capacity and comes back as the data's size, so the
    // buffer has to be sized before the registry call overwrites it. The API counts value data in
    // bytes, hence units of 1.
    DWORD* dataBytes = call.Out<DWORD>(5);
    auto* data = static_cast<BYTE*>(SizedBuffer(call, 4, dataBytes, 1));
    return Result(RegQueryValueExW(Key(call, 0), call.WideString(1), call.Out<DWORD>(2),
                                   call.Out<DWORD>(3), data, dataBytes));
}

std::uint64_t DeleteValue(ImportCall& call) {
    return Result(RegDeleteValueW(Key(call, 0), call.WideString(1)));
}

std::uint64_t DeleteKey(ImportCall& call) {
    return Result(RegDeleteKeyW(Key(call, 0), call.WideString(1)));
}

std::uint64_t DeleteKeyEx(ImportCall& call) {
    return Result(RegDeleteKeyExW(Key(call, 0), call.WideString(1), call.Arg32(2), call.Arg32(3)));
}

std::uint64_t EnumKeyEx(ImportCall& call) {
    // Names and classes are counted in WCHARs, not bytes: a counter of 256 makes a buffer of 512
    // bytes. Each buffer is sized from its own counter, which the registry then updates.
    DWORD* nameUnits = call.Out<DWORD>(3);
    auto* name = static_cast<WCHAR*>(SizedBuffer(call, 2, nameUnits, sizeof(WCHAR)));
    DWORD* classUnits = call.Out<DWORD>(6);
    auto* keyClass = static_cast<WCHAR*>(SizedBuffer(call, 5, classUnits, sizeof(WCHAR)));
    return Result(RegEnumKeyExW(Key(call, 0), call.Arg32(1), name, nameUnits, call.Out<DWORD>(4),
                                keyClass, classUnits, call.Out<FILETIME>(7)));
}

std::uint64_t EnumValue(ImportCall& call) {
    // The two counters use different units: the value's name is counted in WCHARs and its data in
    // bytes. Swapping the unit sizes would give one buffer the wrong extent.
    DWORD* nameUnits = call.Out<DWORD>(3);
    auto* name = static_cast<WCHAR*>(SizedBuffer(call, 2, nameUnits, sizeof(WCHAR)));
    DWORD* dataBytes = call.Out<DWORD>(7);
    auto* data = static_cast<BYTE*>(SizedBuffer(call, 6, dataBytes, 1));
    return Result(RegEnumValueW(Key(call, 0), call.Arg32(1), name, nameUnits, call.Out<DWORD>(4),
                                call.Out<DWORD>(5), data, dataBytes));
}

std::uint64_t QueryInfoKey(ImportCall& call) {
    // The class is the only buffer whose size the caller states; the other outputs are single
    // values of fixed size.
    DWORD* classUnits = call.Out<DWORD>(2);
    auto* keyClass = static_cast<WCHAR*>(SizedBuffer(call, 1, classUnits, sizeof(WCHAR)));
    return Result(RegQueryInfoKeyW(Key(call, 0), keyClass, classUnits, call.Out<DWORD>(3),
                                   call.Out<DWORD>(4), call.Out<DWORD>(5), call.Out<DWORD>(6),
                                   call.Out<DWORD>(7), call.Out<DWORD>(8), call.Out<DWORD>(9),
                                   call.Out<DWORD>(10), call.Out<FILETIME>(11)));
}

// Ties each exported name to its handler. A new handler is reachable through Advapi32Imports only
// once it is listed here under the exact name that programs import.
constexpr ImportDefinition kImports[] = {
    {"RegOpenKeyExW", &OpenKeyEx},       {"RegCreateKeyExW", &CreateKeyEx},
    {"RegCloseKey", &CloseKey},          {"RegSetValueExW", &SetValueEx},
    {"RegQueryValueExW", &QueryValueEx}, {"RegDeleteValueW", &DeleteValue},
    {"RegDeleteKeyW", &DeleteKey},       {"RegDeleteKeyExW", &DeleteKeyEx},
    {"RegEnumKeyExW", &EnumKeyEx},       {"RegEnumValueW", &EnumValue},
    {"RegQueryInfoKeyW", &QueryInfoKey},
};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run.
std::span<const ImportDefinition> Advapi32Imports() {
    return kImports;
}

}  // namespace pe_runner

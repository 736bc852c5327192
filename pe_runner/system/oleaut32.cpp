// OLEAUT32: number conversion, served by the platform's.
#include "pe_runner/system/import_call.h"
#include "pe_runner/system/imports.h"
#include "platform/windows/oleaut_api.h"

namespace pe_runner {

namespace {

std::uint64_t VarUi4FromStr(ImportCall& call) {
    auto* text = const_cast<OLECHAR*>(call.WideString(0));
    // Going through uint32_t zero-extends the HRESULT: a failure such as 0x80020005 comes back as
    // 0x0000000080020005, where a direct widening of the signed value would fill the upper half
    // with ones.
    return static_cast<std::uint32_t>(
        VarUI4FromStr(text, call.Arg32(1), call.Arg32(2), call.Out<ULONG>(3)));
}

constexpr ImportDefinition kOleAut32[] = {
    {"VarUI4FromStr", &VarUi4FromStr},
};

}  // namespace

std::span<const ImportDefinition> OleAut32Imports() {
    return kOleAut32;
}

}  // namespace pe_runner

// USER32: character stepping, served by the host platform's text functions.
#include "pe_runner/system/import_call.h"
#include "pe_runner/system/imports.h"
#include "platform/windows/text_api.h"

namespace pe_runner {

namespace {

// The step lands inside the same guest string, so the host's answer is a guest address.
std::uint64_t CharNext(ImportCall& call) {
    return Address(CharNextW(call.WideString(0)));
}

constexpr ImportDefinition kImports[] = {
    {"CharNextW", &CharNext},
};

}  // namespace

std::span<const ImportDefinition> User32Imports() {
    return kImports;
}

}  // namespace pe_runner

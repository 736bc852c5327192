// Fuzz target: the registry-script engine on UTF-16 text as it is (lone surrogates included),
// cut at its first NUL and held in a heap block of exactly its length and terminator.
#include <cstring>
#include <memory>

#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/script_engine_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t units = 0;
    while (units < size / 2 && (data[2 * units] | data[2 * units + 1]) != 0) {
        ++units;
    }
    const std::unique_ptr<WCHAR[]> text(new WCHAR[units + 1]);
    for (std::size_t i = 0; i < units; ++i) {
        text[i] = static_cast<WCHAR>(data[2 * i] | data[2 * i + 1] << 8);
    }
    text[units] = 0;
    fuzz::RegisterThenUnregister(text.get());
    return 0;
}

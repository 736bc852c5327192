// Fuzz target: the registry-script engine on bytes taken as a script resource's are, converted
// from code page 1252 exactly as the registrar converts a resource before it runs it.
#include <memory>

#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/script_engine_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    const int bytes = static_cast<int>(size);
    // One unit per byte, and the terminator the conversion leaves to its caller: exactly the
    // units the engine may read.
    const std::unique_ptr<WCHAR[]> text(new WCHAR[size + 1]);
    int units = 0;
    if (bytes > 0) {
        units = MultiByteToWideChar(CP_THREAD_ACP, 0, reinterpret_cast<LPCSTR>(data), bytes,
                                    text.get(), bytes);
        if (units == 0) {
            return 0;
        }
    }
    FUZZ_CHECK(units >= 0 && units <= bytes);
    text[units] = 0;
    fuzz::RegisterThenUnregister(text.get());
    return 0;
}

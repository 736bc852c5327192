// Fuzz target: the script engine's token reader alone, reading UTF-16 text token by token to its
// end. The text sits in a heap block of exactly its units and terminator, so that AddressSanitizer
// reports any read past its end; the token buffer is followed by guard units (poisoned under
// AddressSanitizer, checked by hand otherwise), so that a write past its 4096 units is caught
// too. Checks besides: the cursor never leaves the text, every token fits the buffer with its
// terminator and two units to spare, a bare token is exactly the units read over, and every
// successful read moves the cursor on.
#include <algorithm>
#include <memory>

#include "registrar/reg_script_parser.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_target.h"

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ASAN 1
#endif
#endif
#ifdef FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr std::size_t kGuardUnits = 64;
constexpr WCHAR kGuardUnit = 0xA5A5;

// A token buffer and the guard units right after it.
struct GuardedTokenBuffer {
    Core::TokenBuffer units;
    WCHAR guard[kGuardUnits];

    GuardedTokenBuffer() {
        std::fill(std::begin(units), std::end(units), WCHAR{0x5A5A});
        std::fill(std::begin(guard), std::end(guard), kGuardUnit);
#ifdef FUZZ_ASAN
        ASAN_POISON_MEMORY_REGION(guard, sizeof(guard));
#endif
    }
    ~GuardedTokenBuffer() {
#ifdef FUZZ_ASAN
        ASAN_UNPOISON_MEMORY_REGION(guard, sizeof(guard));
#endif
    }

    bool GuardIntact() const {
#ifdef FUZZ_ASAN
        return true;  // A write into the guard has already been reported.
#else
        return std::all_of(std::begin(guard), std::end(guard),
                           [](WCHAR unit) { return unit == kGuardUnit; });
#endif
    }
};

void CheckFindChar(LPCWSTR text, std::size_t units, WCHAR ch) {
    const LPCWSTR found = Core::FindChar(text, ch);
    if (found != nullptr) {
        FUZZ_CHECK(found >= text && found < text + units);
        FUZZ_CHECK(*found == ch);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t units = 0;
    while (units < size / 2 && (data[2 * units] | data[2 * units + 1]) != 0) {
        ++units;
    }
    const std::unique_ptr<WCHAR[]> block(new WCHAR[units + 1]);
    for (std::size_t i = 0; i < units; ++i) {
        block[i] = static_cast<WCHAR>(data[2 * i] | data[2 * i + 1] << 8);
    }
    block[units] = 0;
    const LPCWSTR text = block.get();
    const LPCWSTR end = text + units;

    for (const WCHAR ch : {WCHAR{'{'}, WCHAR{'}'}, WCHAR{'\''}, WCHAR{'='}, WCHAR{'%'}}) {
        CheckFindChar(text, units, ch);
    }

    const auto buffer = std::make_unique<GuardedTokenBuffer>();
    Core::CRegScriptParser parser(text, nullptr);
    // Every read that does not fail moves the cursor, so the text has at most units tokens.
    for (std::size_t reads = 0; reads <= units; ++reads) {
        parser.SkipSpace();
        const LPCWSTR start = parser.Cursor();
        FUZZ_CHECK(start >= text && start <= end);
        const HRESULT result = parser.ReadToken(buffer->units);
        const LPCWSTR cursor = parser.Cursor();
        FUZZ_CHECK(buffer->GuardIntact());
        FUZZ_CHECK(cursor >= start && cursor <= end);
        if (FAILED(result)) {
            FUZZ_CHECK(result == DISP_E_EXCEPTION);
            if (cursor == start) {
                // Only the end of the text stops the reader where it stands.
                FUZZ_CHECK(*start == 0);
                return 0;
            }
            continue;
        }
        FUZZ_CHECK(cursor > start);
        const WCHAR* terminator =
            std::find(std::begin(buffer->units), std::end(buffer->units), WCHAR{0});
        FUZZ_CHECK(terminator != std::end(buffer->units));
        const std::size_t length = static_cast<std::size_t>(terminator - buffer->units);
        FUZZ_CHECK(length <= Core::kTokenBufferUnits - 2);
        if (*start != WIDE('\'')) {
            FUZZ_CHECK(length == static_cast<std::size_t>(cursor - start));
            FUZZ_CHECK(std::equal(start, cursor, buffer->units));
            FUZZ_CHECK(*cursor == 0 || Core::IsScriptSpace(*cursor));
        }
    }
    FUZZ_CHECK(!"the reader read more tokens than the text has units");
    return 0;
}

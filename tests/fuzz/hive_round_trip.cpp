// Fuzz target: the hive loader, with the round-trip property. Bytes that load as a hive file (as
// LoadHive loads one: decoded, parsed, applied to an empty registry) must save (as SaveHive
// writes one), and the saved hive must load again into the same registry, key for key and value
// for value, and save to the same bytes; loading leaves no key handle open. The files themselves
// are left out: the target runs the same steps on bytes in memory.
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/hive_format.h"
#include "platform/registry/hive_registry.h"
#include "platform/registry/hive_text.h"
#include "platform/testing/registry_control.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/registry_snapshot.h"

namespace {

constexpr std::string_view kFileName = "fuzz.reg";

// Loads bytes into the emptied registry; false, the registry to be ignored, when they do not load.
bool Load(std::string_view bytes) {
    host::ResetRegistry();
    if (bytes.empty()) {
        return true;
    }
    std::u16string text;
    std::string error;
    const bool loaded = host::DecodeHiveBytes(bytes, kFileName, text, error) &&
                        host::ApplyHive(text, kFileName, host::HiveContent::Snapshot, error);
    FUZZ_CHECK(host::OpenKeyHandleCount() == 0);
    return loaded;
}

// The registry saved as hive bytes; false when it cannot be written.
bool Save(std::string& bytes) {
    host::HiveWriter writer(u"\r\n");
    std::string error;
    if (!host::WriteRegistry(writer, error)) {
        std::fprintf(stderr, "save: %s\n", error.c_str());
        return false;
    }
    bytes = host::EncodeUtf16LeWithBom(std::move(writer).Finish());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!Load(std::string_view(reinterpret_cast<const char*>(data), size))) {
        return 0;
    }
    fuzz::RegistrySnapshot loaded;
    FUZZ_CHECK(fuzz::TakeSnapshot(loaded));
    std::string saved;
    FUZZ_CHECK(Save(saved));

    FUZZ_CHECK(Load(saved));
    fuzz::RegistrySnapshot reloaded;
    FUZZ_CHECK(fuzz::TakeSnapshot(reloaded));
    FUZZ_CHECK(reloaded == loaded);
    std::string savedAgain;
    FUZZ_CHECK(Save(savedAgain));
    FUZZ_CHECK(savedAgain == saved);
    return 0;
}

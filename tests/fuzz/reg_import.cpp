// Fuzz target: the reader of registry editor files to import, with the properties an import
// promises. Bytes are read as regscript import reads a file (decoded, parsed as changes) and
// merged into a registry that already holds keys and values to delete and replace. A file that
// does not parse changes nothing. One that imports leaves no key handle open and a registry that
// saves, and its export, imported into an empty registry, gives the same registry again. The
// files themselves are left out: the target runs the same steps on bytes in memory.
#include <string>
#include <string_view>

#include "platform/registry/hive_format.h"
#include "platform/registry/hive_registry.h"
#include "platform/registry/hive_text.h"
#include "platform/testing/registry_control.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/registry_snapshot.h"

namespace {

constexpr std::string_view kFileName = "fuzz.reg";

// What the registry holds before the import.
constexpr std::u16string_view kStart =
    u"Windows Registry Editor Version 5.00\n"
    u"[HKEY_CURRENT_USER\\Software\\Tarvon\\Sub]\n\"v\"=\"x\"\n@=dword:1\n"
    u"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network "
    u"Service]\n\"CategoryCount\"=dword:4\n\"TypesSupported\"=dword:7\n"
    u"[HKEY_CLASSES_ROOT\\.tvn]\n@=\"Tarvon.File\"\n";

// The registry as a hive's text; false when it cannot be written.
bool Export(std::u16string& text) {
    host::HiveWriter writer(u"\r\n");
    std::string error;
    if (!host::WriteRegistry(writer, error)) {
        std::fprintf(stderr, "export: %s\n", error.c_str());
        return false;
    }
    text = std::move(writer).Finish();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    host::ResetRegistry();
    std::string error;
    FUZZ_CHECK(host::ApplyHive(kStart, kFileName, host::HiveContent::Snapshot, error));
    fuzz::RegistrySnapshot before;
    FUZZ_CHECK(fuzz::TakeSnapshot(before));

    std::u16string text;
    if (!host::DecodeHiveBytes(std::string_view(reinterpret_cast<const char*>(data), size),
                               kFileName, text, error)) {
        return 0;
    }
    const bool parses =
        host::ParseHive(text, kFileName, host::HiveContent::Changes, nullptr, error);
    const bool imported = host::ApplyHive(text, kFileName, host::HiveContent::Changes, error);
    FUZZ_CHECK(host::OpenKeyHandleCount() == 0);
    FUZZ_CHECK(!imported || parses);
    if (!parses) {
        fuzz::RegistrySnapshot after;
        FUZZ_CHECK(fuzz::TakeSnapshot(after));
        FUZZ_CHECK(after == before);
        return 0;
    }
    if (!imported) {
        // A registry call failed part of the way: the caller keeps nothing of it.
        return 0;
    }
    fuzz::RegistrySnapshot merged;
    FUZZ_CHECK(fuzz::TakeSnapshot(merged));
    std::u16string exported;
    FUZZ_CHECK(Export(exported));

    host::ResetRegistry();
    FUZZ_CHECK(host::ApplyHive(exported, kFileName, host::HiveContent::Changes, error));
    fuzz::RegistrySnapshot again;
    FUZZ_CHECK(fuzz::TakeSnapshot(again));
    FUZZ_CHECK(again == merged);
    return 0;
}

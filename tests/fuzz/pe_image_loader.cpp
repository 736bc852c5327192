// Fuzz target: the Windows-image runner's image loader on arbitrary bytes: parsing and
// validation, then for an image that parses, mapping at its preferred base and relocated to
// another, and binding every import slot as the runner does. No code runs. The mapping is a heap
// block of exactly SizeOfImage bytes, so AddressSanitizer reports any write outside it; the
// loader promises that every import slot lies inside the image.
#include <cstring>
#include <string>
#include <vector>

#include "pe_runner/image/pe_image.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// Larger images parse, but are not mapped: the fuzzer would spend its time zero-filling them.
constexpr std::uint32_t kMaxMappedBytes = 16u << 20;

void MapAndBind(const pe_runner::PeImage& image, std::uint64_t base) {
    std::vector<std::uint8_t> memory(image.SizeOfImage());
    if (!image.MapInto(memory, base)) {
        FUZZ_CHECK(base != image.PreferredBase() && !image.Relocatable());
        return;
    }
    for (const pe_runner::ImageImport& import : image.Imports()) {
        FUZZ_CHECK(std::uint64_t{import.slotRva} + 8 <= memory.size());
        const std::uint64_t stub = 0x7FFE0000 + import.ordinal;
        std::memcpy(memory.data() + import.slotRva, &stub, sizeof(stub));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> file(data, data + size);
    pe_runner::PeImage::SymbolsOf(file);
    std::string error;
    std::optional<pe_runner::PeImage> image =
        pe_runner::PeImage::Parse(std::move(file), "fuzz.dll", error);
    if (!image) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    for (const pe_runner::ImageExport& entry : image->Exports()) {
        const pe_runner::ImageExport* found = image->FindExport(entry.name);
        FUZZ_CHECK(found != nullptr && found->name == entry.name);
    }
    std::uint64_t covered = 0;
    for (const pe_runner::ImageRange& range : image->Ranges()) {
        FUZZ_CHECK(range.rva == covered);
        covered += range.size;
    }
    if (image->SizeOfImage() > kMaxMappedBytes) {
        return 0;
    }
    MapAndBind(*image, image->PreferredBase());
    MapAndBind(*image, image->PreferredBase() ^ 0x0000'0010'0000'0000);
    return 0;
}

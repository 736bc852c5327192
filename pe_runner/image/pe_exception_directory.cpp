// The exception directory of a PE32+ image: where its function table lies. The unwinder reads
// the entries from guest memory (x64_unwind.h).
#include "pe_runner/image/image_parts.h"

namespace pe_runner {

namespace {

constexpr std::uint32_t kFunctionEntryBytes = 12;

}  // namespace

bool ReadExceptionDirectory(const ImageReader& reader, std::uint32_t& rva, std::uint32_t& bytes) {
    const DataDirectory& directory = reader.Layout().directories[kExceptionDirectory];
    if (directory.Present()) {
        rva = directory.rva;
        bytes = directory.size - directory.size % kFunctionEntryBytes;
    }
    return true;
}

}  // namespace pe_runner

// Finding a named section of an ELF file (32- or 64-bit, in the host's byte order) in its file
// bytes. Internal to platform/.
#pragma once

#include <optional>
#include <string_view>

#include "platform/images/byte_view.h"

namespace host {

// True when file begins with the ELF magic number.
bool IsElfImage(const ByteView& file);

// Sets *section to the file bytes of the first section called name, or to nothing when there is
// no such section or it has no bytes in the file. False when the file is no ELF file of the
// host's byte order, or its header, section table, section name table or a section's bytes pass
// the end of the file.
bool FindElfSection(const ByteView& file, std::string_view name, std::optional<ByteView>* section);

}  // namespace host

// The parts of the PE parser, one for each thing of the file it reads, each in the file named for
// it. Each reads through an ImageReader, so every access is bounds-checked, and gives false with
// the reader's error set when the file is malformed; PeImage::Parse runs them in order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pe_runner/image/image_layout.h"
#include "pe_runner/image/image_reader.h"
#include "pe_runner/image/pe_image.h"

namespace pe_runner {

// pe_headers.cpp: the DOS, file and optional headers and the data directories.
bool ReadHeaders(const ImageReader& reader, ImageLayout& layout);
// pe_headers.cpp: the section table, checked against the file and the image, and the page
// ranges with their protections.
bool ReadSectionTable(const ImageReader& reader, ImageLayout& layout,
                      std::vector<ImageRange>& ranges);
// pe_headers.cpp: false when a mapped data directory passes the end of the image.
bool CheckDirectories(const ImageReader& reader, const ImageLayout& layout);

// pe_relocations.cpp: the base relocations; an image without any is not relocatable.
bool ReadRelocations(const ImageReader& reader, ImageLayout& layout,
                     std::vector<ImageRelocation>& relocations);
// pe_relocations.cpp: adds delta to every relocated address of a mapped image.
void ApplyRelocations(std::span<std::uint8_t> memory, std::uint64_t delta,
                      const std::vector<ImageRelocation>& relocations);

// pe_imports.cpp: the import descriptors and their lookup tables.
bool ReadImports(const ImageReader& reader, std::vector<ImageImport>& imports);
// pe_exports.cpp: the named exports.
bool ReadExports(const ImageReader& reader, std::vector<ImageExport>& exports);
// pe_resource_directory.cpp: the resource directory's leaves.
bool ReadResources(const ImageReader& reader, std::vector<ImageResource>& resources);
// pe_tls.cpp: the TLS directory, its addresses turned into RVAs.
bool ReadTls(const ImageReader& reader, std::optional<ImageTls>& tls);
// pe_exception_directory.cpp: where the function table lies (its entries are the unwinder's).
bool ReadExceptionDirectory(const ImageReader& reader, std::uint32_t& rva, std::uint32_t& bytes);

// coff_symbols.cpp: the COFF function symbols, when the image has a table that fits the file;
// one that does not is left out, since the loader does not need it.
void ReadCoffSymbols(const ImageReader& reader, std::vector<ImageSymbol>& symbols);
// coff_symbols.cpp: the ".gnu_debuglink" section, when there is a well-formed one.
void ReadDebugLink(const ImageReader& reader, std::optional<ImageDebugLink>& link);

}  // namespace pe_runner

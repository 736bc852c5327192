// What the system DLLs export, as the toolchain's import libraries list it: the catalogue that
// the runner binds an image's imports against and answers GetProcAddress from.
//
// The table is generated at build time (export_catalogue.cmake) from lib<dll>.a of the cross
// toolchain, the same libraries the image was linked against: a function missing there is one
// the DLL does not export. The functions of each DLL are held in byte order; a DLL's exports are
// numbered in that order from 1, the ordinals the runner's stand-ins of the DLLs export by,
// except where a DLL keeps fixed ordinals on every Windows (OLEAUT32), which are its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pe_runner {

struct CatalogueDll {
    std::string_view name;  // as images name it, e.g. "KERNEL32.dll"
    std::span<const std::string_view> exports;
};

// Every catalogued DLL (export_catalogue_data.cpp, generated).
std::span<const CatalogueDll> CatalogueDlls();

// The catalogued DLL that name names (without regard to case, with or without ".dll"), or null.
const CatalogueDll* FindCatalogueDll(std::string_view name);

// True when dll exports function.
bool Exports(const CatalogueDll& dll, std::string_view function);

// The function that dll exports as ordinal, or nullopt.
std::optional<std::string_view> FunctionAtOrdinal(const CatalogueDll& dll, std::uint16_t ordinal);

// The ordinal dll exports function by, or nullopt when it does not export it.
std::optional<std::uint16_t> OrdinalOf(const CatalogueDll& dll, std::string_view function);

}  // namespace pe_runner

// The entry function every fuzz target defines: libFuzzer calls it with each input, and the
// replay driver (replay_main.cpp) with each file of a target's seeds and reproducers.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Test doubles for the unwinder and the exception dispatcher: sparse guest memory made of a few
// zero-filled regions, and a synthetic image in it whose function table and unwind information
// tests assemble entry by entry.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "pe_runner/exceptions/guest_process.h"
#include "pe_runner/exceptions/x64_unwind.h"

namespace pe_runner::testing {

// Holds guest memory as separate zero-filled blocks keyed by start address. Reads and writes both
// resolve through Find and must fit inside one block, so an access that crosses into a
// neighbouring block fails even when the two touch. Read and Write report a miss with false, as a
// reader under test expects, while Put, Get and PutBytes throw, so a mistake in a test's own setup
// stops it at once.
class FakeMemory final : public GuestMemoryReader {
public:
    // Mapping an address again replaces the block that starts there and zeroes it. Overlap with
    // other blocks is not checked.
    void Map(std::uint64_t address, std::size_t bytes) { regions_[address].assign(bytes, 0); }

    bool Read(std::uint64_t address, void* out, std::size_t bytes) const override {
        const std::uint8_t* at = Find(address, bytes);
        if (at == nullptr) {
            return false;
        }
        std::memcpy(out, at, bytes);
        return true;
    }
    bool Write(std::uint64_t address, const void* data, std::size_t bytes) {
        // Find is const so that Read can share it. The cast is legal because Write itself is not
        // const, so the bytes behind the pointer are not const either.
        auto* at = const_cast<std::uint8_t*>(Find(address, bytes));
        if (at == nullptr) {
            return false;
        }
        std::memcpy(at, data, bytes);
        return true;
    }
    template <typename T>
    void Put(std::uint64_t address, T value) {
        if (!Write(address, &value, sizeof value)) {
            throw std::out_of_range("fake memory: write outside the regions");
        }
    }
    template <typename T = std::uint64_t>
    T Get(std::uint64_t address) const {
        T value{};
        if (!Read(address, &value, sizeof value)) {
            throw std::out_of_range("fake memory: read outside the regions");
        }
        return value;
    }
    void PutBytes(std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
        if (!Write(address, bytes.data(), bytes.size())) {
            throw std::out_of_range("fake memory: write outside the regions");
        }
    }

private:
    const std::uint8_t* Find(std::uint64_t address, std::size_t bytes) const {
        // The first block starting beyond the address, so the one before it is the only candidate.
        // If there is none before it, the address lies below all blocks.
        auto it = regions_.upper_bound(address);
        if (it == regions_.begin()) {
            return nullptr;
        }
        --it;
        const std::uint64_t offset = address - it->first;
        // Testing the offset first keeps the subtraction from wrapping, and comparing against the
        // remaining size avoids an overflow in address + bytes.
        if (offset > it->second.size() || bytes > it->second.size() - offset) {
            return nullptr;
        }
        return it->second.data() + offset;
    }

    std::map<std::uint64_t, std::vector<std::uint8_t>> regions_;
};

// One unwind code slot: CodeOffset, UnwindOp, OpInfo.
constexpr std::uint16_t Code(unsigned offset, unsigned op, unsigned info) {
    // The offset takes the low byte, the operation bits 8 to 11 and the info bits 12 to 15.
    // Code(6, kOpAllocSmall, 4) gives 0x4206.
    return static_cast<std::uint16_t>(offset | op << 8 | info << 12);
}

enum : unsigned {
    kOpPushNonvol = 0,
    kOpAllocLarge = 1,
    kOpAllocSmall = 2,
    kOpSetFpreg = 3,
    kOpSaveNonvol = 4,
    kOpSaveNonvolFar = 5,
    kOpEpilog = 6,
    kOpSaveXmm128 = 8,
    kOpSaveXmm128Far = 9,
    kOpPushMachframe = 10,
};

// Values go into the header bytes unchecked, so a test can describe broken information as easily
// as valid information.
struct UnwindLayout {
    unsigned version = 1;
    unsigned flags = 0;  // 1 exception handler, 2 unwind handler, 4 chained
    unsigned prologBytes = 0;
    unsigned frameRegister = 0;
    // In units of 16 bytes: 2 means the frame register points 0x20 above the frame base.
    unsigned frameOffset = 0;
    // Last prolog step first, each code followed by its raw operand slots.
    std::vector<std::uint16_t> codes;
    std::uint32_t handlerRva = 0;                  // with flags 1 or 2
    std::optional<std::uint32_t> chainedFunction;  // with flag 4: an index of AddFunction
    std::optional<std::size_t> codeCount;          // overrides codes.size() in the header
};

// An image at kBase: code from rva 0x1000, unwind information from 0x8000, the function table
// at 0x9000.
class FakeImage {
public:
    static constexpr std::uint64_t kBase = 0x140000000;
    static constexpr std::uint32_t kSize = 0x10000;
    static constexpr std::uint32_t kTableRva = 0x9000;

    // The memory is kept by reference and must outlive the image.
    explicit FakeImage(FakeMemory& memory) : memory_(memory) { memory_.Map(kBase, kSize); }

    // Writes unwind information; its rva.
    std::uint32_t AddUnwindInfo(const UnwindLayout& layout) {
        const std::uint32_t rva = nextInfo_;
        const std::size_t count = layout.codeCount.value_or(layout.codes.size());
        std::vector<std::uint8_t> bytes = {
            static_cast<std::uint8_t>(layout.version | layout.flags << 3),
            static_cast<std::uint8_t>(layout.prologBytes), static_cast<std::uint8_t>(count),
            static_cast<std::uint8_t>(layout.frameRegister | layout.frameOffset << 4)};
        for (std::uint16_t code : layout.codes) {
            bytes.push_back(code & 0xFF);
            bytes.push_back(code >> 8);
        }
        // The slot array is padded to an even count, so what follows it is 4-byte aligned. The
        // padding slot is not in the header's count.
        if (layout.codes.size() % 2 != 0) {
            bytes.insert(bytes.end(), {0, 0});
        }
        auto put32 = [&bytes](std::uint32_t value) {
            for (int i = 0; i < 4; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
            }
        };
        // A chain wins over a handler when both are described. The three words are copied from the
        // table now, so the function must already have been added.
        if (layout.chainedFunction) {
            const std::uint64_t entry = TableAddress(*layout.chainedFunction);
            put32(memory_.Get<std::uint32_t>(entry));
            put32(memory_.Get<std::uint32_t>(entry + 4));
            put32(memory_.Get<std::uint32_t>(entry + 8));
        } else if (layout.flags & 3) {
            put32(layout.handlerRva);
            // The low half carries this information's rva, which lets a test tell whose handler
            // data it was given.
            put32(0xDA7A0000 | rva);  // handler data
        }
        memory_.PutBytes(kBase + rva, bytes);
        nextInfo_ += static_cast<std::uint32_t>((bytes.size() + 3) & ~std::size_t{3});
        return rva;
    }

    // Appends a function table entry (entries must come in address order); its index.
    std::uint32_t AddFunction(std::uint32_t beginRva, std::uint32_t endRva,
                              std::uint32_t unwindRva) {
        const auto index = static_cast<std::uint32_t>(functions_++);
        const std::uint64_t at = TableAddress(index);
        memory_.Put<std::uint32_t>(at, beginRva);
        memory_.Put<std::uint32_t>(at + 4, endRva);
        memory_.Put<std::uint32_t>(at + 8, unwindRva);
        return index;
    }

    std::uint64_t TableAddress(std::uint32_t index) const {
        return kBase + kTableRva + 12u * index;
    }
    ImageUnwindTable Table() const {
        // Covers the entries added so far, so take it after the last AddFunction.
        return ImageUnwindTable{kBase, kSize, kTableRva,
                                static_cast<std::uint32_t>(12 * functions_)};
    }

private:
    FakeMemory& memory_;
    std::uint32_t nextInfo_ = 0x8000;
    std::size_t functions_ = 0;
};

}  // namespace pe_runner::testing

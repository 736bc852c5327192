#include "pe_runner/processor/guest_heap.h"

#include <algorithm>
#include <cstring>

namespace pe_runner {

unsigned GuestHeap::ClassOf(std::uint64_t bytes) {
    unsigned sizeClass = 0;
    while (sizeClass < kClasses && CapacityOf(sizeClass) < bytes) {
        ++sizeClass;
    }
    return sizeClass;
}

std::uint64_t GuestHeap::Allocate(std::uint64_t bytes) {
    const unsigned sizeClass = ClassOf(bytes == 0 ? 1 : bytes);
    if (sizeClass == kClasses) {
        return 0;
    }
    std::uint64_t block = 0;
    if (!m_free[sizeClass].empty()) {
        block = m_free[sizeClass].back();
        m_free[sizeClass].pop_back();
    } else {
        const std::uint64_t capacity = CapacityOf(sizeClass);
        if (m_end - m_next < capacity) {
            return 0;
        }
        block = m_next;
        m_next += capacity;
    }
    m_blocks[block] = Block{bytes, sizeClass};
    return block;
}

bool GuestHeap::Free(std::uint64_t block) {
    const auto found = m_blocks.find(block);
    if (found == m_blocks.end()) {
        return false;
    }
    m_free[found->second.sizeClass].push_back(block);
    m_blocks.erase(found);
    return true;
}

std::uint64_t GuestHeap::SizeOf(std::uint64_t block) const {
    const auto found = m_blocks.find(block);
    return found != m_blocks.end() ? found->second.size : 0;
}

std::uint64_t GuestHeap::Resize(std::uint64_t block, std::uint64_t bytes) {
    const auto found = m_blocks.find(block);
    if (found == m_blocks.end()) {
        return 0;
    }
    if (bytes <= CapacityOf(found->second.sizeClass)) {
        found->second.size = bytes;
        return block;
    }
    const std::uint64_t oldSize = found->second.size;
    const std::uint64_t moved = Allocate(bytes);
    if (moved == 0) {
        return 0;
    }
    // Guest memory is host memory at the same address.
    std::memcpy(reinterpret_cast<void*>(moved), reinterpret_cast<const void*>(block),
                std::min(oldSize, bytes));
    Free(block);
    return moved;
}

}  // namespace pe_runner

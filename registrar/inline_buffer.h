// CInlineBuffer: a byte buffer with a fixed amount of inline storage that takes a heap block only
// for requests larger than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/windows/windows_api.h"
#include "registrar/hresult.h"

namespace Core {

// Owns at most one heap block from malloc and frees it on every path out of its owner's scope.
// Allocate throws CHresultException (E_OUTOFMEMORY, or the HRESULT of ERROR_ARITHMETIC_OVERFLOW
// for a size that does not fit size_t); after a throw the buffer holds nothing (Get() is null).
template <std::size_t InlineBytes>
class CInlineBuffer {
public:
    CInlineBuffer() noexcept = default;
    ~CInlineBuffer() { Release(); }
    CInlineBuffer(const CInlineBuffer&) = delete;
    CInlineBuffer& operator=(const CInlineBuffer&) = delete;

    // Room for count elements of T: the inline storage when it fits (a count of 0 included),
    // else a heap block. Any earlier block is released first.
    template <typename T>
    T* Allocate(std::size_t count) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        Release();
        if (count > SIZE_MAX / sizeof(T)) {
            ThrowHresult(HresultFromWin32(ERROR_ARITHMETIC_OVERFLOW));
        }
        const std::size_t bytes = count * sizeof(T);
        if (bytes <= InlineBytes) {
            m_data = m_inline;
        } else {
            void* block = std::malloc(bytes);
            if (block == nullptr) {
                ThrowHresult(E_OUTOFMEMORY);
            }
            m_data = static_cast<BYTE*>(block);
        }
        return reinterpret_cast<T*>(m_data);
    }

    BYTE* Get() const noexcept { return m_data; }
    bool IsInline() const noexcept { return m_data == m_inline; }

    // Frees the heap block, if one is held; the inline storage needs nothing.
    void Release() noexcept {
        if (m_data != nullptr && m_data != m_inline) {
            std::free(m_data);
        }
        m_data = nullptr;
    }

private:
    BYTE* m_data = nullptr;
    alignas(std::max_align_t) BYTE m_inline[InlineBytes];
};

// buffer.Allocate<T>(count) with every exception discarded: null when the buffer was not obtained.
template <typename T, std::size_t InlineBytes>
T* TryAllocate(CInlineBuffer<InlineBytes>& buffer, std::size_t count) noexcept {
    try {
        return buffer.template Allocate<T>(count);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Core

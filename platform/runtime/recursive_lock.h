// A recursive lock that costs a few instructions when no other thread holds it. Host builds only.
#pragma once

#include <atomic>
#include <thread>

namespace host {

// A lock that its holder may take again, released when each lock has been matched by an unlock;
// usable with std::lock_guard. One atomic word is the lock (free, held, or held with threads
// waiting, which sleep in C++20's atomic wait); the holding thread and its depth live beside it.
// Unlike std::recursive_mutex it makes no call when the lock is free or already the caller's.
class RecursiveLock {
public:
    void lock() noexcept {
        const std::thread::id self = std::this_thread::get_id();
        // Only this thread stores its own id, so seeing it means this thread holds the lock.
        if (m_holder.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        int expected = kFree;
        if (!m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            WaitForRelease();
        }
        m_holder.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }

    void unlock() noexcept {
        if (--m_depth != 0) {
            return;
        }
        m_holder.store(std::thread::id(), std::memory_order_relaxed);
        if (m_state.exchange(kFree, std::memory_order_release) == kContended) {
            m_state.notify_one();
        }
    }

private:
    static constexpr int kFree = 0;
    static constexpr int kHeld = 1;
    static constexpr int kContended = 2;  // held, and a thread may be waiting

    // Takes the lock once its holder releases it. Marks it contended, so that the release wakes
    // a waiter; a thread woken takes it contended again, as others may still wait.
    [[gnu::noinline]] void WaitForRelease() noexcept {
        while (m_state.exchange(kContended, std::memory_order_acquire) != kFree) {
            m_state.wait(kContended, std::memory_order_relaxed);
        }
    }

    std::atomic<int> m_state{kFree};
    std::atomic<std::thread::id> m_holder{};
    unsigned m_depth = 0;  // read and written by the holder only
};

}  // namespace host

// Tests of the host's recursive lock: one holder at a time, under contention and when the holder
// takes it again.
#include "platform/runtime/recursive_lock.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(RecursiveLockTest, OneHolderAtATimeAndItsHolderMayTakeItAgain) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    host::RecursiveLock lock;
    // Read and written under the lock only: a second holder loses increments, and the thread
    // sanitizer reports the race.
    long total = 0;
    int holders = 0;
    int overlaps = 0;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                std::lock_guard outer(lock);
                overlaps += ++holders != 1;
                {
                    std::lock_guard inner(lock);
                    ++total;
                }
                // Still held after the inner release.
                ++total;
                --holders;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(total, 2L * kThreads * kRounds);
    EXPECT_EQ(overlaps, 0);
}

}  // namespace

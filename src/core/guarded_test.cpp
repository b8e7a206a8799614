/*
 * Checks that the guard excludes other threads and that trying for it reports a held lock.
 */
#include "core/guarded.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavlen::core {
namespace {

TEST(Guarded, SerialisesEveryChange) {
    Guarded<long> counter(0L);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                auto v = counter.lock();
                *v = *v + 1;  // read-modify-write: loses counts without the lock
            }
        });
    for (auto& t : threads) t.join();
    // 8 threads of 10000 steps each; a lost update would leave less.
    EXPECT_EQ(counter.with([](long& v) { return v; }), 80000);
}

TEST(Guarded, TryLockNeverWaitsForAHeldLock) {
    Guarded<int> value(1);
    {
        auto held = value.lock();
        // Tried from a second thread, since try_lock on a std::mutex the calling thread already
        // holds is undefined.
        std::thread other([&] { EXPECT_FALSE(value.try_lock().has_value()); });
        other.join();
    }
    auto free = value.try_lock();
    ASSERT_TRUE(free.has_value());
    EXPECT_EQ(**free, 1);
}

}  // namespace
}  // namespace tavlen::core

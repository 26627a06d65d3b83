/*
 * Tests Guarded<T>, a value behind a lock that is reached through with (runs a callable on the
 * value and returns a result), lock (returns a guard) or copy. A holder that leaves by an
 * exception poisons it, and every later access fails with an error that can be chosen at
 * construction.
 */
#include "concurrency/guarded.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::concurrency {
namespace {

TEST(Guarded, ChangesAreSeenByLaterHolders) {
    Guarded<std::string> value("a");
    ASSERT_TRUE(value.with([](std::string& s) { s += "b"; }));
    EXPECT_EQ(value.copy().value(), "ab");
}

// Throwing while the guard is held poisons the lock. Later lock and copy both fail, with the
// default message.
TEST(Guarded, HolderLeavingByExceptionBreaksTheLock) {
    Guarded<int> value(1);
    try {
        auto guard = value.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    auto again = value.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "state lock poisoned");
    EXPECT_FALSE(value.copy());
}

AppError db_poisoned() {
    return AppError::state("state db lock poisoned");
}

TEST(Guarded, BrokenLockReportsItsOwnError) {
    // The second argument supplies the error reported once the lock is poisoned; the state kind
    // prefixes its message.
    Guarded<int> value(1, &db_poisoned);
    try {
        value.with([](int&) { throw std::runtime_error("boom"); }).value();
    } catch (const std::runtime_error&) {
    }
    auto result = value.with([](int& v) { return v; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Base d'état locale : state db lock poisoned");
}

TEST(Guarded, SerialisesConcurrentWriters) {
    Guarded<long> counter(0);
    std::vector<std::thread> threads;
    // 8 threads each doing 10000 increments gives 80000; any lost update would leave the count
    // lower.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ASSERT_TRUE(counter.with([](long& c) { ++c; }));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter.copy().value(), 80000);
}

}  // namespace
}  // namespace vantorel::concurrency

#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vantorel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RunsSpawnedTasksOnWorkersAndBlockingPool) {
    Runtime rt({.workers = 2, .blocking = 1});
    std::promise<std::thread::id> worker;
    std::promise<std::thread::id> blocking;
    rt.spawn([&] { worker.set_value(std::this_thread::get_id()); });
    rt.spawn_blocking([&] { blocking.set_value(std::this_thread::get_id()); });
    const auto w = worker.get_future().get();
    const auto b = blocking.get_future().get();
    EXPECT_NE(w, std::this_thread::get_id());
    EXPECT_NE(b, std::this_thread::get_id());
    EXPECT_NE(w, b);
    EXPECT_EQ(rt.spawn_with_result([] { return 42; }).get(), 42);
}

TEST(Runtime, LongBlockingWaitDoesNotHoldUpWorkers) {
    Runtime rt({.workers = 1, .blocking = 1});
    std::promise<void> release;
    auto released = release.get_future().share();
    rt.spawn_blocking([released] { released.wait(); });
    // The only worker is free although the blocking pool is busy.
    EXPECT_EQ(rt.spawn_with_result([] { return 7; }).get(), 7);
    release.set_value();
}

TEST(Runtime, ShutdownWakesSleepersAndJoinsEveryTask) {
    auto rt = std::make_unique<Runtime>(Options{.workers = 2, .blocking = 1});
    std::atomic<int> woken{0};
    std::promise<void> asleep;
    rt->spawn([&] {
        asleep.set_value();
        // A sleep far longer than any test: only the shutdown can end it.
        if (!rt->sleep_for(24h)) {
            ++woken;
        }
    });
    asleep.get_future().wait();
    rt->shutdown();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_TRUE(rt->stopping());
    EXPECT_FALSE(rt->sleep_for(24h));
    std::atomic<bool> ran{false};
    rt->spawn([&] { ran = true; });
    rt.reset();
    EXPECT_FALSE(ran.load());
}

TEST(Runtime, TaskThatThrowsLeavesItsWorkerServing) {
    Runtime rt({.workers = 1, .blocking = 1});
    rt.spawn([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(rt.spawn_with_result([] { return 1; }).get(), 1);
    auto failing = rt.spawn_with_result([]() -> int { throw std::runtime_error("inner"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Runtime, FullSleepAnswersTrue) {
    Runtime rt({.workers = 1, .blocking = 1});
    EXPECT_TRUE(rt.sleep_for(1ms));
}

}  // namespace
}  // namespace vantorel::runtime

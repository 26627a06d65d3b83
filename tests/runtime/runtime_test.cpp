#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::runtime {
namespace {

using namespace std::chrono_literals;

// Holds every task that arrives until `count` of them run at the same time.
class Gathering {
  public:
    explicit Gathering(int count) : count_(count) {}
    // false when the others never came
    bool arrive() {
        std::unique_lock lock(mutex_);
        ++present_;
        all_.notify_all();
        return all_.wait_for(lock, 30s, [this] { return present_ >= count_; });
    }

  private:
    const int count_;
    int present_ = 0;
    std::mutex mutex_;
    std::condition_variable all_;
};

TEST(Runtime, EveryTaskGetsAThreadAtOnceHoweverManyAreBusy) {
    // Forty tasks that each wait for all the others: they can only all end if
    // each one has a thread of its own, the pool growing as they come.
    Runtime rt;
    constexpr int kTasks = 40;
    Gathering gathering(kTasks);
    std::vector<std::future<bool>> met;
    for (int i = 0; i < kTasks; ++i) {
        met.push_back(rt.spawn_with_result([&] { return gathering.arrive(); }));
    }
    for (auto& m : met) {
        EXPECT_TRUE(m.get());
    }
    EXPECT_GE(rt.threads(), static_cast<std::size_t>(kTasks));
    EXPECT_EQ(rt.spawn_with_result([] { return 42; }).get(), 42);
}

TEST(Runtime, IdleThreadsEndAndTheNextTaskStartsAnother) {
    Runtime rt({.keep_alive = 20ms});
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i) {
        done.push_back(rt.spawn_with_result([] { std::this_thread::sleep_for(5ms); }));
    }
    for (auto& d : done) {
        d.get();
    }
    for (int i = 0; i < 500 && rt.threads() > 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rt.threads(), 0u);
    EXPECT_EQ(rt.spawn_with_result([] { return 7; }).get(), 7);
}

TEST(Runtime, AtItsBoundTasksWaitForAThreadInsteadOfBeingLost) {
    Runtime rt({.max_threads = 2});
    std::promise<void> release;
    auto released = release.get_future().share();
    auto first = rt.spawn_with_result([released] { released.wait(); });
    auto second = rt.spawn_with_result([released] { released.wait(); });
    auto third = rt.spawn_with_result([] { return 3; });
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(rt.threads(), 2u);
    release.set_value();
    EXPECT_EQ(third.get(), 3);
}

TEST(Runtime, ATaskWhoseThreadCannotStartWaitsForTheNextThread) {
    // The system refuses threads while `refused` holds, as under a process limit.
    auto refused = std::make_shared<std::atomic<bool>>(true);
    auto started = std::make_shared<std::atomic<int>>(0);
    Options options;
    options.start_thread = [refused, started](std::function<void()> body) {
        if (refused->load()) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        ++*started;
        return std::thread(std::move(body));
    };
    Runtime rt(options);

    // No thread at all: the task is kept, and runs once a later spawn gets one.
    std::promise<void> first_ran;
    rt.spawn([&] { first_ran.set_value(); });
    EXPECT_EQ(rt.threads(), 0u);
    refused->store(false);
    auto second = rt.spawn_with_result([] { return 2; });
    first_ran.get_future().get();
    EXPECT_EQ(second.get(), 2);

    // Every thread busy: the task waits for the busy one rather than for ever.
    refused->store(true);
    std::promise<void> release;
    auto released = release.get_future().share();
    auto busy = rt.spawn_with_result([released] { released.wait(); });
    std::atomic<bool> queued_ran{false};
    auto queued = rt.spawn_with_result([&] { queued_ran = true; });
    const int threads_started = started->load();
    release.set_value();
    busy.get();
    queued.get();
    EXPECT_TRUE(queued_ran);
    EXPECT_EQ(started->load(), threads_started);
}

TEST(Runtime, TimersHoldNoThreadAndFireInTheirOrder) {
    Runtime rt({.keep_alive = 10ms});
    std::mutex mutex;
    std::vector<int> fired;
    std::promise<void> last;
    rt.after(60ms, [&](bool ok) {
        std::lock_guard lock(mutex);
        fired.push_back(ok ? 2 : -2);
        last.set_value();
    });
    rt.after(1ms, [&](bool ok) {
        std::lock_guard lock(mutex);
        fired.push_back(ok ? 1 : -1);
    });
    ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_EQ(rt.threads(), 0u);
}

TEST(Runtime, CancelledTimerRunsItsCallbackWithFalseOnce) {
    Runtime rt;
    std::promise<bool> outcome;
    std::atomic<int> calls{0};
    const Timer timer = rt.after(24h, [&](bool ok) {
        ++calls;
        outcome.set_value(ok);
    });
    timer.cancel();
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    timer.cancel();
    rt.shutdown();
    EXPECT_EQ(calls.load(), 1);
}

TEST(Runtime, ShutdownEndsEveryWaitAndRunsWhatTheWaitsSpawn) {
    auto rt = std::make_unique<Runtime>();
    std::atomic<int> ended{0};
    std::atomic<bool> spawned_ran{false};
    // Waits far longer than any test: only the shutdown can end them.
    rt->after(24h, [&](bool ok) {
        if (!ok) {
            ++ended;
            rt->spawn([&] { spawned_ran = true; });
        }
    });
    rt->spawn([&] {
        std::this_thread::sleep_for(20ms);
        // Armed while the runtime is going down: ended at once.
        rt->after(24h, [&](bool ok) { ended += ok ? 100 : 1; });
    });
    rt->shutdown();
    EXPECT_EQ(ended.load(), 2);
    EXPECT_TRUE(spawned_ran.load());
    EXPECT_TRUE(rt->stopping());
    EXPECT_EQ(rt->threads(), 0u);
    std::atomic<bool> ran{false};
    rt->spawn([&] { ran = true; });
    bool late = true;
    rt->after(1ms, [&](bool ok) { late = ok; });
    EXPECT_FALSE(late);
    rt.reset();
    EXPECT_FALSE(ran.load());
}

TEST(Runtime, TaskThatThrowsLeavesTheRuntimeServing) {
    Runtime rt({.max_threads = 1});
    rt.spawn([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(rt.spawn_with_result([] { return 1; }).get(), 1);
    auto failing = rt.spawn_with_result([]() -> int { throw std::runtime_error("inner"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

}  // namespace
}  // namespace vantorel::runtime

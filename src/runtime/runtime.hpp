#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace vantorel::runtime {

struct Options {
    // Threads for task commands, sync runs and the scheduler; 0 picks at least
    // four, more on machines with more cores. The scheduler keeps one of them
    // for the life of the program.
    std::size_t workers = 0;
    // Threads for waits that may last minutes (the pairing callback).
    std::size_t blocking = 4;
};

// The program's task runtime: a pool of worker threads, a separate pool for
// long blocking waits so they never starve the workers, and sleeps that end
// early when the runtime shuts down. Tasks are plain functions that may block
// (file-system calls, SQLite, HTTP requests); they run to their end.
class Runtime {
  public:
    explicit Runtime(Options options = {});
    // Shuts down (see shutdown).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts `task` on a worker thread and returns at once; nothing waits for it.
    void spawn(std::function<void()> task);
    // Starts `task` on the blocking pool and returns at once.
    void spawn_blocking(std::function<void()> task);

    // Starts `task` on a worker and hands back its result (or its exception).
    template <class F>
    auto spawn_with_result(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
        auto future = packaged->get_future();
        spawn([packaged] { (*packaged)(); });
        return future;
    }

    // Sleeps for `duration`; returns false at once when the runtime is shutting
    // down (before or during the sleep), true after a full sleep.
    bool sleep_for(std::chrono::steady_clock::duration duration);
    bool stopping() const;

    // Wakes every sleeper, lets the tasks already started run to their end and
    // joins every thread. Called from outside the runtime's own threads; a
    // second call does nothing. Tasks spawned afterwards are dropped.
    void shutdown();

    asio::thread_pool::executor_type executor() { return workers_.get_executor(); }

  private:
    static void run_guarded(const std::function<void()>& task) noexcept;

    asio::thread_pool workers_;
    asio::thread_pool blocking_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool joined_ = false;
};

}  // namespace vantorel::runtime

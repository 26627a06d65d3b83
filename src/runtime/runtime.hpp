#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace vantorel::runtime {

struct Options {
    // How long a thread with nothing to do waits for a task before it ends.
    std::chrono::milliseconds keep_alive{10'000};
    // A bound against a runaway, far above what the program ever runs at once;
    // tasks beyond it wait for a thread.
    std::size_t max_threads = 512;
    // Starts one thread of the pool running `body`; std::thread when empty.
    // Like std::thread it throws std::system_error when the system has no
    // thread to give (a process limit reached); tests stand in such a failure.
    std::function<std::thread(std::function<void()> body)> start_thread{};
};

// A wait armed with `Runtime::after`. A copy may outlive the wait; cancelling
// one that has already ended does nothing. Dropping it cancels nothing.
class Timer {
  public:
    Timer() = default;
    // Ends the wait early: its callback then runs with false. Only while the
    // runtime that armed it is alive.
    void cancel() const;

  private:
    friend class Runtime;
    std::shared_ptr<asio::steady_timer> timer_;
};

// The program's task runtime. Tasks are plain functions that may block
// (file-system calls, SQLite, HTTP requests, a whole sync pass) and run to
// their end. Each task gets a thread at once, an idle one or a new one, so a
// short command never waits behind long ones; threads left idle end after a
// while. Waits hold no thread at all: timers run on one thread of their own,
// and what they call must not block, only spawn what does.
class Runtime {
  public:
    explicit Runtime(Options options = {});
    // Shuts down (see shutdown).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts `task` on a thread of the pool and returns at once.
    void spawn(std::function<void()> task);

    // Starts `task` and hands back its result (or its exception).
    template <class F>
    auto spawn_with_result(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
        auto future = packaged->get_future();
        spawn([packaged] { (*packaged)(); });
        return future;
    }

    // Calls `then(true)` on the timer thread once `delay` has gone by, or
    // `then(false)` when the wait is cancelled or the runtime shuts down first
    // (on the calling thread, at once, when it is already shutting down).
    // `then` runs exactly once and must not block.
    Timer after(std::chrono::steady_clock::duration delay, std::function<void(bool)> then);

    bool stopping() const;
    // Threads of the pool alive now, busy or idle.
    std::size_t threads() const;

    // Ends every wait early, lets the tasks already started (and those they or
    // the ended waits spawn) run to their end and joins every thread. Called
    // from outside the runtime's own threads; a second call does nothing.
    // Tasks spawned afterwards are dropped.
    void shutdown();

  private:
    static void run_guarded(const std::function<void()>& task) noexcept;
    void serve(std::unique_lock<std::mutex>& lock);
    void join_finished(std::unique_lock<std::mutex>& lock);

    const Options options_;

    asio::io_context timers_;
    asio::executor_work_guard<asio::io_context::executor_type> timers_busy_;
    std::thread timer_thread_;

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> queue_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;
    std::size_t idle_ = 0;
    std::map<asio::steady_timer*, std::shared_ptr<asio::steady_timer>> armed_;
    bool stopping_ = false;
    bool joined_ = false;
};

}  // namespace vantorel::runtime

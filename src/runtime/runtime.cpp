#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "log/log.hpp"

namespace vantorel::runtime {

namespace {

constexpr std::string_view kTarget = "vantorel_drive_lib::runtime";

std::size_t worker_count(std::size_t requested) {
    if (requested != 0) {
        return requested;
    }
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(Options options)
    : workers_(worker_count(options.workers)),
      blocking_(std::max<std::size_t>(1, options.blocking)) {}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::run_guarded(const std::function<void()>& task) noexcept {
    // A task that throws must not take its worker thread, and with it the
    // whole process, down with it.
    try {
        task();
    } catch (const std::exception& e) {
        log::error(kTarget, "tâche interrompue : {}", e.what());
    } catch (...) {
        log::error(kTarget, "tâche interrompue");
    }
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        if (joined_) {
            return;
        }
    }
    asio::post(workers_, [task = std::move(task)] { run_guarded(task); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        if (joined_) {
            return;
        }
    }
    asio::post(blocking_, [task = std::move(task)] { run_guarded(task); });
}

bool Runtime::sleep_for(std::chrono::steady_clock::duration duration) {
    std::unique_lock guard(mutex_);
    return !wake_.wait_for(guard, duration, [this] { return stopping_; });
}

bool Runtime::stopping() const {
    std::lock_guard guard(mutex_);
    return stopping_;
}

void Runtime::shutdown() {
    {
        std::lock_guard guard(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    wake_.notify_all();
    // Tasks still running may spawn more work; join waits for all of it.
    workers_.join();
    blocking_.join();
    std::lock_guard guard(mutex_);
    joined_ = true;
}

}  // namespace vantorel::runtime

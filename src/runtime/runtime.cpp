#include "runtime/runtime.hpp"

#include <exception>
#include <system_error>

#include <asio/post.hpp>

#include "log/log.hpp"

namespace vantorel::runtime {

namespace {

constexpr std::string_view kTarget = "vantorel_drive_lib::runtime";

}  // namespace

void Timer::cancel() const {
    if (!timer_) {
        return;
    }
    // The timer belongs to the timer thread: touching it from here would race
    // with its own completion.
    asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
}

Runtime::Runtime(Options options)
    : options_(options), timers_busy_(asio::make_work_guard(timers_)) {
    timer_thread_ = std::thread([this] { timers_.run(); });
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::run_guarded(const std::function<void()>& task) noexcept {
    // A task that throws must not take its thread, and with it the whole
    // process, down with it.
    try {
        task();
    } catch (const std::exception& e) {
        log::error(kTarget, "tâche interrompue : {}", e.what());
    } catch (...) {
        log::error(kTarget, "tâche interrompue");
    }
}

void Runtime::spawn(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (joined_) {
        return;
    }
    queue_.push_back(std::move(task));
    if (queue_.size() <= idle_) {
        work_.notify_one();
    } else if (threads_.size() < options_.max_threads) {
        // Created under the lock: the new thread cannot retire, and look for
        // itself in the map, before it has been put there.
        auto body = [this] {
            std::unique_lock own(mutex_);
            serve(own);
        };
        try {
            std::thread thread =
                options_.start_thread ? options_.start_thread(body) : std::thread(body);
            const auto id = thread.get_id();
            threads_.emplace(id, std::move(thread));
        } catch (const std::system_error& e) {
            // The task stays queued: a thread of the pool takes it as soon as
            // one is free, and the next spawn tries to start one again.
            log::warn(kTarget, "fil de travail impossible à démarrer ({}) : la tâche attend",
                      e.what());
        }
    }
    join_finished(lock);
}

void Runtime::serve(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            const bool woken = work_.wait_for(lock, options_.keep_alive,
                                              [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woken) {
                break;
            }
        }
        if (queue_.empty()) {
            break;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_guarded(task);
        task = nullptr;  // whatever the task holds goes before the lock is taken again
        lock.lock();
    }
    // Retire: whoever takes the lock next joins this thread, which touches
    // nothing of the runtime once the lock is released.
    const auto self = threads_.find(std::this_thread::get_id());
    finished_.push_back(std::move(self->second));
    threads_.erase(self);
    ended_.notify_all();
}

void Runtime::join_finished(std::unique_lock<std::mutex>& lock) {
    if (finished_.empty()) {
        return;
    }
    std::vector<std::thread> finished;
    finished.swap(finished_);
    lock.unlock();
    for (auto& thread : finished) {
        thread.join();
    }
    lock.lock();
}

Timer Runtime::after(std::chrono::steady_clock::duration delay, std::function<void(bool)> then) {
    Timer handle;
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            handle.timer_ = std::make_shared<asio::steady_timer>(timers_, delay);
            armed_.emplace(handle.timer_.get(), handle.timer_);
        }
    }
    if (!handle.timer_) {
        then(false);
        return handle;
    }
    handle.timer_->async_wait(
        [this, raw = handle.timer_.get(), then = std::move(then)](const std::error_code& error) {
            {
                std::lock_guard lock(mutex_);
                armed_.erase(raw);
            }
            then(!error);
        });
    return handle;
}

bool Runtime::stopping() const {
    std::lock_guard guard(mutex_);
    return stopping_;
}

std::size_t Runtime::threads() const {
    std::lock_guard guard(mutex_);
    return threads_.size();
}

void Runtime::shutdown() {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        return;
    }
    stopping_ = true;
    for (const auto& [raw, timer] : armed_) {
        asio::post(timers_, [timer] { timer->cancel(); });
    }
    lock.unlock();
    // The ended waits run their callbacks, which may spawn; then the timer
    // thread has nothing left and returns.
    timers_busy_.reset();
    timer_thread_.join();
    lock.lock();
    work_.notify_all();
    // Tasks still running may spawn more work; the pool drains all of it.
    ended_.wait(lock, [this] { return threads_.empty(); });
    joined_ = true;
    queue_.clear();
    join_finished(lock);
}

}  // namespace vantorel::runtime

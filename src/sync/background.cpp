#include "sync/background.hpp"

#include <utility>

namespace vantorel::sync {

Background::Background() : thread_([this](const std::stop_token& stop) { serve(stop); }) {}

Background::~Background() {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

std::future<Status> Background::run(std::function<Status()> job) {
    std::packaged_task<Status()> task(std::move(job));
    auto done = task.get_future();
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(task));
    }
    wake_.notify_all();
    return done;
}

void Background::serve(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, stop, [this] { return !jobs_.empty(); });
        if (jobs_.empty()) {
            return;  // asked to stop, every job done
        }
        auto task = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace vantorel::sync

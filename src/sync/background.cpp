/*
 * Runs queued jobs one at a time, in arrival order, on one worker thread: run() queues each job as
 * a packaged task under the mutex and wakes the worker, and serve() runs it with the lock released
 * and hands its Status back through the future.
 */
#include "sync/background.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "localfs/localfs.hpp"

namespace vantorel::sync {

Result<std::unique_ptr<Background>> Background::start() {
    auto background = std::make_unique<Background>(Key{});
    try {
        // The thread keeps a raw pointer, which stays valid because the object stays on the heap
        // behind the returned unique_ptr.
        background->thread_ = std::jthread(
            [self = background.get()](const std::stop_token& stop) { self->serve(stop); });
    } catch (const std::system_error& e) {
        return fail(AppError::other(fmt::format("démarrage d'un fil de la passe : {}",
                                                localfs::system_text(e.code().value()))));
    }
    return background;
}

Background::~Background() {
    if (!thread_.joinable()) {
        return;
    }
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
        // After a stop request, jobs still in the queue run before the loop ends.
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

#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "error/app_error.hpp"

namespace vantorel::sync {

// One thread of a pass that runs the jobs handed to it in the order they came,
// so that a step's disk work can go on while the pass sends its next request.
// The destructor waits for every job handed over.
class Background {
  public:
    // Fails when the system refuses another thread (a limit on threads or on
    // memory reached).
    static Result<std::unique_ptr<Background>> start();

  private:
    struct Key {
        explicit Key() = default;
    };

  public:
    // Reached through start() only: the thread is started there.
    explicit Background(Key) {}

    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    std::future<Status> run(std::function<Status()> job);

  private:
    void serve(const std::stop_token& stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::packaged_task<Status()>> jobs_;
    std::jthread thread_;
};

}  // namespace vantorel::sync

#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "error/app_error.hpp"

namespace vantorel::concurrency {

// A value that is only reached while its mutex is held. A holder that leaves
// by an exception marks the value broken ("poisoned"): it may have been left
// half-changed, so every later attempt to lock fails instead of exposing it.
template <class T>
class Guarded {
  public:
    class Lock {
      public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        ~Lock() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_ = true;
            }
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

      private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    explicit Guarded(T value, AppError (*poisoned_error)() = &default_poisoned_error)
        : value_(std::move(value)), poisoned_error_(poisoned_error) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Result<Lock> lock() {
        Lock guard(*this);
        if (poisoned_) {
            return fail(poisoned_error_());
        }
        return guard;
    }

    // Runs `f` on the value under the lock; the lock is released before returning.
    template <class F>
    auto with(F&& f) -> Result<std::invoke_result_t<F, T&>> {
        auto guard = lock();
        if (!guard) {
            return fail(guard.error());
        }
        if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
            std::invoke(std::forward<F>(f), **guard);
            return {};
        } else {
            return std::invoke(std::forward<F>(f), **guard);
        }
    }

    // A copy of the value, taken and released at once.
    Result<T> copy() {
        return with([](T& value) { return T(value); });
    }

    bool poisoned() {
        std::lock_guard<std::mutex> guard(mutex_);
        return poisoned_;
    }

    static AppError default_poisoned_error() { return AppError::other("state lock poisoned"); }

  private:
    std::mutex mutex_;
    T value_;
    bool poisoned_ = false;
    AppError (*poisoned_error_)();
};

}  // namespace vantorel::concurrency

#pragma once

#include <functional>
#include <memory>

#include "error/app_error.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace vantorel::keychain {

// Tells when the desktop's secret store may have become usable: its name gets
// an owner on the session bus (also once at the start when it has one), or one
// of its collections is created, changed (locked, unlocked) or has its
// properties changed. A burst of such signals makes one call of `changed`, on
// the thread whose main context was current at the start (the main thread).
// Watching ends with the value; `changed` may drop it.
class SecretServiceWatch {
  public:
    static Result<std::unique_ptr<SecretServiceWatch>> start(std::function<void()> changed);
    ~SecretServiceWatch();
    SecretServiceWatch(const SecretServiceWatch&) = delete;
    SecretServiceWatch& operator=(const SecretServiceWatch&) = delete;

  private:
    struct Started {};

  public:
    SecretServiceWatch(GDBusConnection* bus, std::function<void()> changed, Started);

  private:
    static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant*, void* self);
    static void on_name_appeared(GDBusConnection*, const char*, const char*, void* self);
    static int on_quiet(void* self);
    void soon();

    GDBusConnection* bus_;
    std::function<void()> changed_;
    unsigned name_watch_ = 0;
    unsigned service_signals_ = 0;
    unsigned property_signals_ = 0;
    unsigned pending_ = 0;
};

}  // namespace vantorel::keychain

#include "instance/instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vantorel::instance {

namespace {

// A copy that is ending (a restart replaces the process) may still own the
// name for a moment after it stopped answering: ask again, every pause. The
// whole handover takes this long at most: a copy whose main loop is held up
// answers nothing (neither the registration's question about its actions nor
// the activation), and the user must not wait for it; the later launch then
// leaves its request to show the window behind and the lock file decides.
constexpr auto kHandoverBudget = std::chrono::seconds(4);
constexpr auto kHandoverPause = std::chrono::milliseconds(100);

enum class Activation { Shown, Gone, Busy };

struct GApplicationUnref {
    void operator()(GApplication* app) const { g_object_unref(app); }
};
using ApplicationPtr = std::unique_ptr<GApplication, GApplicationUnref>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using CancellablePtr = std::unique_ptr<GCancellable, ObjectUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using MessagePtr = std::unique_ptr<GDBusMessage, ObjectUnref>;

// Cancels every bus call made with `cancellable` once `deadline` has passed.
class CancelAt {
  public:
    CancelAt(GCancellable* cancellable, std::chrono::steady_clock::time_point deadline)
        : thread_([this, cancellable, deadline] {
              std::unique_lock lock(mutex_);
              if (!done_changed_.wait_until(lock, deadline, [this] { return done_; })) {
                  g_cancellable_cancel(cancellable);
              }
          }) {}
    ~CancelAt() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
    }
    CancelAt(const CancelAt&) = delete;
    CancelAt& operator=(const CancelAt&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

bool cancelled_or_timed_out(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

// The object path under which GApplication exports the identifier.
std::string object_path_of(const std::string& identifier) {
    std::string path = "/" + identifier;
    for (char& c : path) {
        if (c == '.') {
            c = '/';
        } else if (c == '-') {
            c = '_';
        }
    }
    return path;
}

GVariant* activate_parameters() {
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    if (const char* startup = std::getenv("DESKTOP_STARTUP_ID"); startup != nullptr) {
        g_variant_builder_add(&platform, "{sv}", "desktop-startup-id",
                              g_variant_new_string(startup));
    }
    return g_variant_new("(a{sv})", &platform);
}

// Asks the copy that owns the name to show itself, and waits for its answer:
// a copy that no longer answers is not one to hand over to. A request left
// unanswered is still delivered once that copy's main loop runs again.
Activation activate_remote(GApplication* app, GCancellable* cancellable) {
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    const gchar* path = g_application_get_dbus_object_path(app);
    if (bus == nullptr || path == nullptr) {
        return Activation::Gone;
    }
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, g_application_get_application_id(app), path, "org.freedesktop.Application", "Activate",
        activate_parameters(), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable, &raw);
    ErrorPtr error(raw);
    if (reply == nullptr) {
        return cancelled_or_timed_out(error.get()) ? Activation::Busy : Activation::Gone;
    }
    g_variant_unref(reply);
    return Activation::Shown;
}

// The activation sent without waiting for any answer, for a copy that could
// not even be asked in time what it offers: it shows the window once free.
void leave_activation(const std::string& identifier) {
    GError* raw = nullptr;
    ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus) {
        return;
    }
    MessagePtr message(g_dbus_message_new_method_call(identifier.c_str(),
                                                      object_path_of(identifier).c_str(),
                                                      "org.freedesktop.Application", "Activate"));
    g_dbus_message_set_body(message.get(), activate_parameters());
    g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    // The program ends right after: the message must have left by then.
    if (g_dbus_connection_send_message(bus.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                       nullptr, nullptr) != FALSE) {
        g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    }
}

}  // namespace

Result<std::unique_ptr<LockFile>> LockFile::try_take(const std::filesystem::path& path) {
    std::error_code made;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), made);
        if (made) {
            return fail(AppError::other(
                fmt::format("création de {} : {}", path.parent_path().string(), made.message())));
        }
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(AppError::other(
            fmt::format("ouverture de {} : {}", path.string(), std::strerror(errno))));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return std::unique_ptr<LockFile>();
        }
        return fail(
            AppError::other(fmt::format("verrou de {} : {}", path.string(), std::strerror(error))));
    }
    return std::make_unique<LockFile>(fd, Held{});
}

LockFile::~LockFile() {
    ::close(fd_);
}

struct RunningCopy::Impl {
    ApplicationPtr app;
    std::unique_ptr<LockFile> lock;
    std::function<void()> show;

    static void on_activate(GApplication*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->show) {
            impl->show();
        }
    }
};

RunningCopy::RunningCopy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    if (impl_->app) {
        g_signal_connect(impl_->app.get(), "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
    }
}

RunningCopy::~RunningCopy() {
    if (impl_->app) {
        g_signal_handlers_disconnect_by_data(impl_->app.get(), impl_.get());
    }
}

void RunningCopy::on_handover(std::function<void()> show) {
    impl_->show = std::move(show);
}

Result<Claim> claim(const std::string& identifier, const std::filesystem::path& lock_file) {
    ApplicationPtr owner;
    const auto deadline = std::chrono::steady_clock::now() + kHandoverBudget;
    CancellablePtr cancellable(g_cancellable_new());
    const CancelAt cancel_at(cancellable.get(), deadline);
    while (true) {
        ApplicationPtr app(g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
        GError* raw = nullptr;
        const bool registered = g_application_register(app.get(), cancellable.get(), &raw) != FALSE;
        ErrorPtr error(raw);
        if (!registered) {
            if (cancelled_or_timed_out(error.get())) {
                // A copy owns the name but its main loop is held up.
                leave_activation(identifier);
            }
            // Otherwise nothing to hand over to through the bus. Either way
            // the lock file decides.
            break;
        }
        if (!g_application_get_is_remote(app.get())) {
            owner = std::move(app);
            break;
        }
        const Activation activation = activate_remote(app.get(), cancellable.get());
        if (activation == Activation::Shown) {
            return Claim{Outcome::HandedOver, nullptr};
        }
        if (activation == Activation::Busy ||
            std::chrono::steady_clock::now() + kHandoverPause >= deadline) {
            break;
        }
        // The name belongs to a copy that went away without releasing it yet.
        app.reset();
        std::this_thread::sleep_for(kHandoverPause);
    }

    auto lock = LockFile::try_take(lock_file);
    if (!lock) {
        return fail(lock.error());
    }
    if (!*lock) {
        return Claim{Outcome::AlreadyRunning, nullptr};
    }
    auto impl = std::make_unique<RunningCopy::Impl>();
    impl->app = std::move(owner);
    impl->lock = std::move(*lock);
    return Claim{Outcome::First, std::make_unique<RunningCopy>(std::move(impl))};
}

}  // namespace vantorel::instance

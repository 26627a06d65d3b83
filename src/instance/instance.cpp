#include "instance/instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vantorel::instance {

namespace {

// A copy that is ending (a restart replaces the process) may still own the
// name for a moment after it stopped answering: ask again for this long.
constexpr int kHandoverAttempts = 50;
constexpr auto kHandoverPause = std::chrono::milliseconds(100);
constexpr int kActivateTimeoutMs = 5000;

struct GApplicationUnref {
    void operator()(GApplication* app) const { g_object_unref(app); }
};
using ApplicationPtr = std::unique_ptr<GApplication, GApplicationUnref>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Asks the copy that owns the name to show itself, and waits for its answer:
// a copy that no longer answers is not one to hand over to.
bool activate_remote(GApplication* app) {
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    const gchar* path = g_application_get_dbus_object_path(app);
    if (bus == nullptr || path == nullptr) {
        return false;
    }
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    if (const char* startup = std::getenv("DESKTOP_STARTUP_ID"); startup != nullptr) {
        g_variant_builder_add(&platform, "{sv}", "desktop-startup-id",
                              g_variant_new_string(startup));
    }
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, g_application_get_application_id(app), path, "org.freedesktop.Application", "Activate",
        g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NONE, kActivateTimeoutMs,
        nullptr, &raw);
    ErrorPtr error(raw);
    if (reply == nullptr) {
        return false;
    }
    g_variant_unref(reply);
    return true;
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
    for (int attempt = 0; attempt < kHandoverAttempts; ++attempt) {
        ApplicationPtr app(g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
        GError* raw = nullptr;
        const bool registered = g_application_register(app.get(), nullptr, &raw) != FALSE;
        ErrorPtr error(raw);
        if (!registered) {
            // Nothing to hand over to through the bus: the lock file decides.
            break;
        }
        if (!g_application_get_is_remote(app.get())) {
            owner = std::move(app);
            break;
        }
        if (activate_remote(app.get())) {
            return Claim{Outcome::HandedOver, nullptr};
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

/*
 * Subscribes on the session bus to the secret store's name gaining an owner, to its Service
 * interface signals and to its collections' property changes, and turns each into a call of
 * soon(). soon() arms one timeout only when none is pending, so a burst of signals inside the
 * quiet period ends in a single call of the callback from on_quiet. Every subscription gets this
 * as its user data, so the destructor cancels the pending timeout and every subscription before
 * the object goes, then drops the bus reference that start took.
 */
#include "keychain/secret_service_watch.hpp"

#include <gio/gio.h>

namespace vantorel::keychain {

namespace {

constexpr const char* kService = "org.freedesktop.secrets";
// Unlocking a collection changes it and each of its items: wait for the end of
// the burst before calling once.
constexpr unsigned kQuietMs = 200;

}  // namespace

Result<std::unique_ptr<SecretServiceWatch>> SecretServiceWatch::start(
    std::function<void()> changed) {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    // On failure raw carries the reason, whose message becomes the error text; it is freed once
    // copied.
    if (bus == nullptr) {
        std::string text = raw != nullptr ? raw->message : "";
        if (raw != nullptr) {
            g_error_free(raw);
        }
        return fail(AppError::keychain(text));
    }
    return std::make_unique<SecretServiceWatch>(bus, std::move(changed), Started{});
}

SecretServiceWatch::SecretServiceWatch(GDBusConnection* bus, std::function<void()> changed, Started)
    : bus_(bus), changed_(std::move(changed)) {
    name_watch_ = g_bus_watch_name_on_connection(bus_, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 &SecretServiceWatch::on_name_appeared, nullptr,
                                                 this, nullptr);
    // With no member or path filter, every signal of the Service interface sent by the store
    // counts.
    service_signals_ = g_dbus_connection_signal_subscribe(
        bus_, kService, "org.freedesktop.Secret.Service", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &SecretServiceWatch::on_signal, this, nullptr);
    property_signals_ = g_dbus_connection_signal_subscribe(
        bus_, kService, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
        "org.freedesktop.Secret.Collection", G_DBUS_SIGNAL_FLAGS_NONE,
        &SecretServiceWatch::on_signal, this, nullptr);
}

SecretServiceWatch::~SecretServiceWatch() {
    if (pending_ != 0) {
        g_source_remove(pending_);
    }
    g_dbus_connection_signal_unsubscribe(bus_, property_signals_);
    g_dbus_connection_signal_unsubscribe(bus_, service_signals_);
    g_bus_unwatch_name(name_watch_);
    g_object_unref(bus_);
}

void SecretServiceWatch::on_signal(GDBusConnection*, const char*, const char*, const char*,
                                   const char*, GVariant*, void* self) {
    static_cast<SecretServiceWatch*>(self)->soon();
}

void SecretServiceWatch::on_name_appeared(GDBusConnection*, const char*, const char*, void* self) {
    static_cast<SecretServiceWatch*>(self)->soon();
}

void SecretServiceWatch::soon() {
    if (pending_ == 0) {
        pending_ = g_timeout_add(kQuietMs, &SecretServiceWatch::on_quiet, this);
    }
}

int SecretServiceWatch::on_quiet(void* self) {
    auto* watch = static_cast<SecretServiceWatch*>(self);
    // Cleared before the callback runs, so a signal that arrives during it arms a fresh timeout
    // instead of being lost.
    watch->pending_ = 0;
    // May drop the watch: nothing of it is touched after this call.
    auto changed = watch->changed_;
    changed();
    return G_SOURCE_REMOVE;
}

}  // namespace vantorel::keychain

/*
 * Hands URLs and paths to the desktop's default applications through GIO, and asks the session's
 * file manager over D-Bus to show an item selected. Before any launch, file_uri turns each path
 * into an absolute file URI. Each failure returns an AppError with GIO's message or a fixed text.
 * reveal falls back on open_path, which sends folders and missing items to the inode/directory
 * handler.
 */
#include "shell/desktop_opener.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include "shell/gobject_ptr.hpp"

namespace vantorel::shell {

namespace {

Result<std::string> file_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    // A relative path is taken against the current working directory, since g_filename_to_uri
    // accepts only absolute names.
    const std::filesystem::path absolute =
        path.is_absolute() ? path : std::filesystem::absolute(path);
    GCharPtr uri(g_filename_to_uri(absolute.c_str(), nullptr, &error));
    if (!uri) {
        std::string text = error != nullptr ? error->message : "chemin invalide";
        g_clear_error(&error);
        return fail(AppError::other(text));
    }
    return std::string(uri.get());
}

}  // namespace

Status DesktopOpener::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "aucune application";
        g_clear_error(&error);
        return fail(AppError::other(text));
    }
    return {};
}

Status DesktopOpener::open_path(const std::filesystem::path& path) {
    auto uri = file_uri(path);
    if (!uri) {
        return fail(uri.error());
    }
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // An item that exists and is not a folder goes to the default application for its type. A
    // status that could not be read (type none) also takes this branch.
    if (status.type() != std::filesystem::file_type::not_found &&
        !std::filesystem::is_directory(status)) {
        return open_url(*uri);
    }
    // A folder, or one that is gone: the folder handler gets the URI as it is.
    // Asking GIO for the type of a missing item fails before anything starts,
    // and whether the folder still exists is the file manager's to say.
    GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_type("inode/directory", FALSE));
    if (!handler) {
        return fail(AppError::other("aucune application pour ouvrir un dossier"));
    }
    // A one-element list on the stack: next stays null, and data points into the URI string, which
    // lives until the function returns.
    GList uris{};
    uris.data = uri->data();
    GError* error = nullptr;
    if (!g_app_info_launch_uris(handler.get(), &uris, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "lancement impossible";
        g_clear_error(&error);
        return fail(AppError::other(text));
    }
    return {};
}

Status DesktopOpener::reveal(const std::filesystem::path& path) {
    auto uri = file_uri(path);
    if (!uri) {
        return fail(uri.error());
    }
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (bus) {
        const gchar* uris[] = {uri->c_str(), nullptr};
        // ShowItems takes the URIs and a startup id, here empty; the call waits at most 2000 ms
        // for a reply.
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return {};
        }
    }
    // Either step may have set error, so it is cleared first. The fallback then opens the folder
    // holding the item, or the path itself when it has no parent part.
    g_clear_error(&error);
    return open_path(path.parent_path().empty() ? path : path.parent_path());
}

}  // namespace vantorel::shell
